# The observation stream's decoder and tracker (benchmark only).
tavmin_bench(observer SOURCES ${PROJECT_SOURCE_DIR}/bench/observer_bench.cpp DEPS tavmin::macos)
