# Room handler benchmark: a join into a full-attribute room of 15 members and
# a filtered search over 256 rooms, driven in-process through the core.
# Run: build/bin/rooms_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
if(TARGET benchmark::benchmark)
  add_executable(rooms_bench ${CMAKE_CURRENT_LIST_DIR}/rooms_bench.cpp)
  target_include_directories(rooms_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(rooms_bench PRIVATE matchcore benchmark::benchmark)
endif()
