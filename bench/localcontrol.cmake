# Local control: a "status" exchange end to end, one client and eight at once, beside a bare
# Unix-socket round trip.
tavmin_bench(localcontrol SOURCES ${PROJECT_SOURCE_DIR}/bench/localcontrol_bench.cpp
  DEPS tavmin::localcontrol tavmin::testing_sim)
