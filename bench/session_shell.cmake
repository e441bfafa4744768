# The session shell's application of one status (update): feed, texts, menu-bar item.
tavmin_bench(session_shell SOURCES ${PROJECT_SOURCE_DIR}/bench/session_shell_bench.cpp DEPS tavmin::desktop_shell)
