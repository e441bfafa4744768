# The daemon's "status" answer on a realistic record in the file-backed repository.
tavmin_bench(daemon SOURCES ${PROJECT_SOURCE_DIR}/bench/daemon_bench.cpp
  DEPS tavmin::daemon tavmin::agent tavmin::testing_core)
