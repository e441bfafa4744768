# The observation stream's decoder and tracker (benchmark only).
tavmin_bench(observer SOURCES ${PROJECT_SOURCE_DIR}/bench/observer_bench.cpp DEPS tavmin::macos)
# One event of the session-observer role written into a pipe.
tavmin_bench(emit SOURCES ${PROJECT_SOURCE_DIR}/bench/emit_bench.cpp DEPS tavmin::macos_helper)
