# Relay and request load generators, the reference forwarder and the room
# filler that measures the server's memory; bench/run.sh drives them.
add_library(bench_load_util STATIC ${CMAKE_CURRENT_SOURCE_DIR}/load_util.cpp)
target_include_directories(bench_load_util PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_load_util PUBLIC wire Threads::Threads)

add_executable(relay_forwarder ${CMAKE_CURRENT_SOURCE_DIR}/relay_forwarder.cpp)
target_link_libraries(relay_forwarder PRIVATE bench_load_util)

add_executable(request_load ${CMAKE_CURRENT_SOURCE_DIR}/request_load.cpp)
target_link_libraries(request_load PRIVATE bench_load_util)

if(TARGET matchclient)
  add_executable(relay_load ${CMAKE_CURRENT_SOURCE_DIR}/relay_load.cpp)
  target_link_libraries(relay_load PRIVATE bench_load_util matchclient)

  add_executable(memory_attack ${CMAKE_CURRENT_SOURCE_DIR}/memory_attack.cpp)
  target_link_libraries(memory_attack PRIVATE bench_load_util matchclient)

  add_executable(room_fill ${CMAKE_CURRENT_SOURCE_DIR}/room_fill.cpp)
  target_link_libraries(room_fill PRIVATE bench_load_util matchclient)
endif()

add_executable(bench_free_port ${CMAKE_CURRENT_SOURCE_DIR}/free_port.cpp)
target_link_libraries(bench_free_port PRIVATE bench_load_util)

# The busy full room with slow, flooding, churning and pausing members
# (bench/fair_ab.sh runs it against an older server side by side).
if(TARGET matchclient)
  add_executable(fair_room ${CMAKE_CURRENT_SOURCE_DIR}/fair_room.cpp)
  target_link_libraries(fair_room PRIVATE bench_load_util matchclient)
endif()
