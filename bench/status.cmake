# `tavmin status` from exec to exit: answered by a daemon, and read directly from a realistic state
# without one; `tavmin version` beside them as the floor of any invocation (benchmark only).
tavmin_bench(status SOURCES ${PROJECT_SOURCE_DIR}/bench/status_bench.cpp
  DEPS tavmin::localcontrol tavmin::agent tavmin::testing_sim tavmin::testing_core)
if(TARGET bench_status)
  add_dependencies(bench_status tavmind)
  target_compile_definitions(bench_status PRIVATE TAVMIND="$<TARGET_FILE:tavmind>")
endif()
