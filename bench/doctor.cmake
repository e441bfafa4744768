# `tavmin doctor` from exec to exit as root with a daemon answering and the controller refusing at
# once, and the journal-size probe of a realistic record beside making its disk form (benchmark
# only).
tavmin_bench(doctor SOURCES ${PROJECT_SOURCE_DIR}/bench/doctor_bench.cpp
  DEPS tavmin::cli tavmin::localcontrol tavmin::agent tavmin::testing_sim tavmin::testing_core
       tavmin::testing_controller)
if(TARGET bench_doctor)
  add_dependencies(bench_doctor tavmind)
  target_compile_definitions(bench_doctor PRIVATE TAVMIND="$<TARGET_FILE:tavmind>")
endif()
