# One sync cycle on a realistic record against an in-process controller answer, and how long it
# holds the decision lock.
tavmin_bench(sync_once SOURCES ${PROJECT_SOURCE_DIR}/bench/sync_once_bench.cpp
             DEPS tavmin::core tavmin::testing_core tavmin::testing_controller)
