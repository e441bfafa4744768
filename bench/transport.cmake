# A warm pooled sync exchange over loopback TLS against the test controller, beside the same
# exchange made with plain libcurl (no contract checks) as the floor of any libcurl client.
find_package(CURL REQUIRED)
tavmin_bench(transport SOURCES ${PROJECT_SOURCE_DIR}/bench/transport_bench.cpp
  DEPS tavmin::core tavmin::testing_controller CURL::libcurl)
target_compile_definitions(bench_transport PRIVATE TAVMIN_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
