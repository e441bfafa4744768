# One quiet second of the engine loop: the runtime's Step on a realistic record, beside the bare
# decision tick it contains.
tavmin_bench(runtime SOURCES ${PROJECT_SOURCE_DIR}/bench/runtime_bench.cpp DEPS tavmin::core tavmin::testing_core)
