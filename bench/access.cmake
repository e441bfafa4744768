# The access client's remembered answers, the in-process status read and one call through the real
# account-access child, run from a copy of the program installed as the signed daemon (benchmark only).
tavmin_bench(access SOURCES ${PROJECT_SOURCE_DIR}/bench/access_bench.cpp DEPS tavmin::macos tavmin::testing_sim)
if(TARGET bench_access)
  add_dependencies(bench_access tavmin-app)
  target_compile_definitions(bench_access PRIVATE TAVMIN_APP="$<TARGET_FILE:tavmin-app>")
endif()
