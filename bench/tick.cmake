# One decision tick on a realistic record: the judgement inside its commit and the watches after
# it, against a bare in-memory commit, the encoding test repository and the real CoreRepository.
tavmin_bench(tick SOURCES ${PROJECT_SOURCE_DIR}/bench/tick_bench.cpp DEPS tavmin::core tavmin::agent tavmin::testing_core)
