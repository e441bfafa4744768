# The website rules engine: one decision with the policy's largest member-block list and both
# category lists at 1 M names, the candidates' keys measured apart.
tavmin_bench(website_rules SOURCES ${PROJECT_SOURCE_DIR}/bench/website_rules_bench.cpp
  DEPS tavmin::extension)
