# Schema validation of a large reply: the validator alone, next to the strict decode it follows.
tavmin_bench(schema SOURCES ${PROJECT_SOURCE_DIR}/bench/schema_bench.cpp DEPS tavmin::schema tavmin::strictjson)
