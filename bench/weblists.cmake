# The website list file: look-ups at 1 M names beside the standard library's hash set and sorted
# vector, the candidate's SHA-256, and opening a file of the largest size.
tavmin_bench(weblists SOURCES ${PROJECT_SOURCE_DIR}/bench/weblists_bench.cpp
  DEPS tavmin::extension tavmin::testing)
