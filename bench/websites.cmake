# The enforcement host's website side: handing over a plan on every tick, and a reconciliation whose
# rules did not change (benchmark only).
tavmin_bench(websites SOURCES ${PROJECT_SOURCE_DIR}/bench/websites_bench.cpp
  DEPS tavmin::macagent tavmin::testing tavmin::testing_core)
