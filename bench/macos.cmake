# The privileged gate's cached path and uncached signature verification (benchmark only).
tavmin_bench(macos SOURCES ${PROJECT_SOURCE_DIR}/bench/macos_bench.cpp
  DEPS tavmin::macos tavmin::testing_sim OpenSSL::Crypto)
