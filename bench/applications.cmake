# The installed-application walk, the inventory's unchanged test and a pass of the application
# closing with nothing blocked (benchmark only).
tavmin_bench(applications SOURCES ${PROJECT_SOURCE_DIR}/bench/applications_bench.cpp
             DEPS tavmin::applications tavmin::macagent OpenSSL::Crypto)
