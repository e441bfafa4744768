# The native helper's frames, account-access replies and the fence's quiet check (benchmark only).
tavmin_bench(native SOURCES ${PROJECT_SOURCE_DIR}/bench/native_bench.cpp
  DEPS tavmin::macos tavmin::macos_helper tavmin::testing)
