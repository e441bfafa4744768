# The event stream's frame parser on keep-alive lines and on a stream of events.
tavmin_bench(events SOURCES ${PROJECT_SOURCE_DIR}/bench/events_bench.cpp DEPS tavmin::core)
