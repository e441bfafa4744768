# The session road through the host as the installed daemon runs it: the idle fast path and a full
# allowed pass with its in-process "status" read, beside that read alone (benchmark only).
tavmin_bench(session_enforcement SOURCES ${PROJECT_SOURCE_DIR}/bench/session_enforcement_bench.cpp
  DEPS tavmin::macagent tavmin::testing_sim tavmin::testing_core)
if(TARGET bench_session_enforcement)
  add_dependencies(bench_session_enforcement tavmin-app)
  target_compile_definitions(bench_session_enforcement PRIVATE TAVMIN_APP="$<TARGET_FILE:tavmin-app>")
endif()
