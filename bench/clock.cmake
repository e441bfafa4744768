# The system clock's sleep on the sleeper's thread against the same sleep through the timer thread.
tavmin_bench(clock SOURCES ${PROJECT_SOURCE_DIR}/bench/clock_bench.cpp DEPS tavmin::base)
