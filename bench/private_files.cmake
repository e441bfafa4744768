# The private-file checks before a state write and the local directory's record reads
# (benchmark only).
tavmin_bench(private_files SOURCES ${PROJECT_SOURCE_DIR}/bench/private_files_bench.cpp
  DEPS tavmin::store tavmin::filesecurity tavmin::sim tavmin::testing tavmin::testing_sim)
