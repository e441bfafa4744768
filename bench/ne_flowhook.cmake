# The extension's flow hook on real loopback traffic in a network namespace: a 100 MB transfer and
# a round trip of an inspected flow with and without the hook, and connections per second.
tavmin_bench(ne_flowhook SOURCES ${PROJECT_SOURCE_DIR}/bench/ne_flowhook_bench.cpp DEPS tavmin::sim_ne)
