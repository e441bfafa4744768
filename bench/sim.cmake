# The child runner from start to reap, and a socket peer's token (benchmark only).
tavmin_bench(sim SOURCES ${PROJECT_SOURCE_DIR}/bench/sim_bench.cpp DEPS tavmin::sim)
if(TARGET bench_sim)
  # The smallest child there is: a static program that exits, so the figure is the runner's and the
  # kernel's, not the dynamic loader's.
  add_executable(bench_trivial_child ${PROJECT_SOURCE_DIR}/bench/trivial_child.c)
  target_link_options(bench_trivial_child PRIVATE -static)
  add_dependencies(bench_sim bench_trivial_child)
  target_compile_definitions(bench_sim PRIVATE TRIVIAL_CHILD="$<TARGET_FILE:bench_trivial_child>")
endif()
