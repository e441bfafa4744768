# The controller sync under the commit gate: envelope preparation, retention, the lease upkeep and
# the acceptance of an answer.
tavmin_bench(sync SOURCES ${PROJECT_SOURCE_DIR}/bench/sync_bench.cpp DEPS tavmin::core tavmin::testing_core)
