# The state record's commit path (encode, indent, read back, progress-only test) beside
# nlohmann::json parsing and writing the same bytes (benchmark only).
find_package(nlohmann_json REQUIRED)
tavmin_bench(capsule SOURCES ${PROJECT_SOURCE_DIR}/bench/capsule_bench.cpp
  DEPS tavmin::core nlohmann_json::nlohmann_json)
