# The installed daemon idle without state: CPU share and resident memory over a window (a plain
# measuring program, not a Google Benchmark).
add_executable(bench_daemon_idle ${PROJECT_SOURCE_DIR}/bench/daemon_idle.cpp)
target_link_libraries(bench_daemon_idle PRIVATE tavmin::localcontrol tavmin::testing_sim)
target_compile_options(bench_daemon_idle PRIVATE -O2)
add_dependencies(bench_daemon_idle tavmind tavmin-app)
target_compile_definitions(bench_daemon_idle PRIVATE TAVMIND="$<TARGET_FILE:tavmind>"
                                                     TAVMIN_APP="$<TARGET_FILE:tavmin-app>")
