# The per-second verdict: session input and judgement on a realistic record, and the downtime
# window search beside the minute-by-minute reference it replaces.
tavmin_bench(verdict SOURCES ${PROJECT_SOURCE_DIR}/bench/verdict_bench.cpp DEPS tavmin::core)
