# Schema validation of a large reply: the validator alone, next to the strict decode it follows and,
# where the rapidjson-dev package is installed, a well-known (draft 4) validator on the same bytes.
tavmin_bench(schema SOURCES ${PROJECT_SOURCE_DIR}/bench/schema_bench.cpp DEPS tavmin::schema tavmin::strictjson)
find_path(TAVMIN_RAPIDJSON_INCLUDE rapidjson/schema.h)
if(TAVMIN_RAPIDJSON_INCLUDE)
  target_include_directories(bench_schema SYSTEM PRIVATE ${TAVMIN_RAPIDJSON_INCLUDE})
  target_compile_definitions(bench_schema PRIVATE TAVMIN_BENCH_RAPIDJSON)
endif()
