tavmin_bench(wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_bench.cpp DEPS tavmin::wire tavmin::testing_core)
