# The state repository's commit: a full write of a record of a few MiB, and the held-back commit
# of clock progress (benchmark only), and a reader's look at the record.
tavmin_bench(repository SOURCES ${PROJECT_SOURCE_DIR}/bench/repository_bench.cpp
  DEPS tavmin::agent tavmin::testing_core)
