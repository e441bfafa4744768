# The extension's once-a-second policy poll against a local server: one connection, the request
# line, a policy reply read and decoded, the held state replaced.
tavmin_bench(extension_poll SOURCES ${PROJECT_SOURCE_DIR}/bench/extension_poll_bench.cpp
  DEPS tavmin::extension_provider tavmin::testing_sim)
