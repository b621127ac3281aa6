# The ban list at 100,000 entries: load time and the cost of matching a hello.
# Run: build/bin/moderation_bench
add_executable(moderation_bench ${CMAKE_CURRENT_LIST_DIR}/moderation_bench.cpp)
target_include_directories(moderation_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server)
target_link_libraries(moderation_bench PRIVATE matchcore)
