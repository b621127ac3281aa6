# What players notice of a live upgrade: relay gaps, losses and lobby
# latency around each hand-over (bench/run.sh runs it). Its players are the
# ones the end-to-end test of the upgrade drives.
if(TARGET matchclient)
  add_executable(upgrade_gap ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_gap.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/upgrade_load.cpp)
  target_include_directories(upgrade_gap PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(upgrade_gap PRIVATE bench_load_util matchclient)
endif()
