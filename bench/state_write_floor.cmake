# The floor beside the enrolled daemon: a plain C program with no project code, run by
# bench/daemon_idle.sh over the same window as the daemon.
add_executable(state_write_floor ${PROJECT_SOURCE_DIR}/bench/state_write_floor.c)
target_compile_options(state_write_floor PRIVATE -O2)
