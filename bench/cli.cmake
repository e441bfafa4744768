# `tavmin version` from exec to exit, next to the smallest programs there are (benchmark only).
tavmin_bench(cli SOURCES ${PROJECT_SOURCE_DIR}/bench/cli_bench.cpp)
if(TARGET bench_cli)
  add_dependencies(bench_cli tavmind)
  target_compile_definitions(bench_cli PRIVATE TAVMIND="$<TARGET_FILE:tavmind>")
  # The static child of bench/sim.cmake.
  add_dependencies(bench_cli bench_trivial_child)
  target_compile_definitions(bench_cli PRIVATE TRIVIAL_CHILD="$<TARGET_FILE:bench_trivial_child>")
endif()
