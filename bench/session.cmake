# The session channel: one status push to a connected agent, and the refusal of a flood of lines.
tavmin_bench(session SOURCES ${PROJECT_SOURCE_DIR}/bench/session_bench.cpp DEPS tavmin::session)
target_include_directories(bench_session PRIVATE ${PROJECT_SOURCE_DIR})
