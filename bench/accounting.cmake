# Recording one second of use, as every engine step does inside its metering commit.
tavmin_bench(accounting SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/accounting_bench.cpp DEPS tavmin::core)
