# `tavmin service status` from exec to exit over the stand-in launchctl, beside that launchctl alone
# and `tavmin version`, the floor of any invocation (benchmark only).
tavmin_bench(service SOURCES ${PROJECT_SOURCE_DIR}/bench/service_bench.cpp DEPS tavmin::macos tavmin::testing_sim)
if(TARGET bench_service)
  add_dependencies(bench_service tavmind tavmin-simtool)
  target_compile_definitions(bench_service PRIVATE TAVMIND="$<TARGET_FILE:tavmind>")
endif()
