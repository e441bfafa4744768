# A recovery round with nothing to change, as recovery mode runs it: the access client opened, its
# quiescence, one in-process "status" (benchmark only); and the daemon's whole round around it.
tavmin_bench(recovery SOURCES ${PROJECT_SOURCE_DIR}/bench/recovery_bench.cpp
  DEPS tavmin::daemon tavmin::macagent tavmin::testing_sim tavmin::testing_core)
if(TARGET bench_recovery)
  add_dependencies(bench_recovery tavmin-app)
  target_compile_definitions(bench_recovery PRIVATE TAVMIN_APP="$<TARGET_FILE:tavmin-app>")
endif()
