# Strict JSON reader and canonical writer against nlohmann::json (benchmark only).
find_package(nlohmann_json REQUIRED)
tavmin_bench(json SOURCES ${PROJECT_SOURCE_DIR}/bench/json_bench.cpp
  DEPS tavmin::strictjson nlohmann_json::nlohmann_json)
