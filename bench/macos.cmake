# The privileged gate's cached path and uncached signature verification, the peer check of a socket
# connection and the publication of a website policy (benchmark only).
tavmin_bench(macos SOURCES ${PROJECT_SOURCE_DIR}/bench/macos_bench.cpp
  DEPS tavmin::macos tavmin::testing_sim OpenSSL::Crypto)
if(TARGET bench_macos)
  # The peer is the test driver padded to 4 MiB and signed as the extension or the application.
  add_dependencies(bench_macos tavmind-testdriver)
  target_compile_definitions(bench_macos PRIVATE TAVMIN_TESTDRIVER="$<TARGET_FILE:tavmind-testdriver>")
endif()
