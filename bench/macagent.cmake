# The enforcement host's sample and cached Inspect on fake system calls.
tavmin_bench(macagent SOURCES ${PROJECT_SOURCE_DIR}/bench/macagent_bench.cpp DEPS tavmin::macagent tavmin::testing_core)
