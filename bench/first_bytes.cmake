# The first-bytes parsers: a typical ClientHello, HTTP request head and DNS query, a 16 KiB ClientHello
# over several records and the re-parse of a held flow; the DNS query beside ldns's packet decode.
tavmin_bench(first_bytes SOURCES ${PROJECT_SOURCE_DIR}/bench/first_bytes_bench.cpp
  DEPS tavmin::extension tavmin::testing)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LDNS QUIET IMPORTED_TARGET ldns)
endif()
if(TARGET bench_first_bytes AND LDNS_FOUND)
  target_link_libraries(bench_first_bytes PRIVATE PkgConfig::LDNS)
  target_compile_definitions(bench_first_bytes PRIVATE TAVMIN_BENCH_LDNS=1)
endif()
