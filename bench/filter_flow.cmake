# The content filter's per-flow path: the new-flow rule and the first-bytes judgement of a named
# TLS flow under the policy's largest rules, the flow cache and the held-prefix table.
tavmin_bench(filter_flow SOURCES ${PROJECT_SOURCE_DIR}/bench/filter_flow_bench.cpp
  DEPS tavmin::extension)
