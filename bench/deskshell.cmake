# A route's round trip through the headless desktop shell's loopback page server.
tavmin_bench(deskshell SOURCES ${PROJECT_SOURCE_DIR}/bench/deskshell_bench.cpp DEPS tavmin::sim_deskshell)
