# The filter harness's own cost per delivered chunk, for flow benchmarks to subtract.
tavmin_bench(ne_harness SOURCES ${PROJECT_SOURCE_DIR}/bench/ne_harness_bench.cpp DEPS tavmin::sim_ne)
