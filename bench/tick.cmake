# One decision tick on a realistic record: the judgement inside its commit and the watches after
# it, with the commit's own cost kept apart (a bare in-memory commit, then the encoding one).
tavmin_bench(tick SOURCES ${PROJECT_SOURCE_DIR}/bench/tick_bench.cpp DEPS tavmin::core tavmin::testing_core)
