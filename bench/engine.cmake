# The engine task's start to its first tick and its teardown, on a realistic record.
tavmin_bench(engine SOURCES ${PROJECT_SOURCE_DIR}/bench/engine_bench.cpp
  DEPS tavmin::daemon tavmin::agent tavmin::testing_core)
