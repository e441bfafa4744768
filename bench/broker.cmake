# The execution broker's decision on a program start and its installation of a batch (benchmark only).
tavmin_bench(broker SOURCES ${PROJECT_SOURCE_DIR}/bench/broker_bench.cpp DEPS tavmin::macos_helper)
