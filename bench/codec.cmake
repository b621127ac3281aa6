# Codec benchmark: room encode, decode and sent-copy encode, and the search
# matcher over a full room table. Run: build/bin/codec_bench
if(TARGET benchmark::benchmark)
  add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
  target_include_directories(codec_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(codec_bench PRIVATE wire benchmark::benchmark)
endif()
