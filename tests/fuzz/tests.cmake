# The fuzz corpora replayed by plain builds of the fuzz targets.
include(${PROJECT_SOURCE_DIR}/fuzz/replay.cmake)
