# The filter provider's per-flow callbacks as the system calls them: a new named TCP flow, and the
# first chunk of such a flow carrying the browser's ClientHello, under the policy's largest rules.
tavmin_bench(network_filter SOURCES ${PROJECT_SOURCE_DIR}/bench/network_filter_bench.cpp
  DEPS tavmin::extension_provider tavmin::testing OpenSSL::Crypto)
