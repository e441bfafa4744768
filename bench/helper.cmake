# The helper's owned-policy read over the local directory (benchmark only).
tavmin_bench(helper SOURCES ${PROJECT_SOURCE_DIR}/bench/helper_bench.cpp
  DEPS tavmin::macos_helper tavmin::testing_sim)
