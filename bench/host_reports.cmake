# The enforcement host's reports that every sync asks for: ActiveConditions and UpdateStatus.
tavmin_bench(host_reports SOURCES ${PROJECT_SOURCE_DIR}/bench/host_reports_bench.cpp
  DEPS tavmin::macagent tavmin::testing_core)
