# One daemon log line through the unified-log writer into the store, beside a well-known logging
# library appending the same line to a file and the bare append it all comes down to.
tavmin_bench(unified_log SOURCES ${PROJECT_SOURCE_DIR}/bench/unified_log_bench.cpp DEPS tavmin::daemon tavmin::sim)
find_package(spdlog QUIET)
if(TARGET bench_unified_log AND spdlog_FOUND)
  target_link_libraries(bench_unified_log PRIVATE spdlog::spdlog)
  target_compile_definitions(bench_unified_log PRIVATE TAVMIN_BENCH_SPDLOG=1)
endif()
