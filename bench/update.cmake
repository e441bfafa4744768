# A 100 MiB package downloaded over loopback TLS, hashed and written, beside plain libcurl and
# SHA-256 alone.
find_package(CURL REQUIRED)
tavmin_bench(update SOURCES ${PROJECT_SOURCE_DIR}/bench/update_bench.cpp
  DEPS tavmin::update tavmin::testing_controller CURL::libcurl OpenSSL::Crypto)
