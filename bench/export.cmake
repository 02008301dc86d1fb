# The show written as a video: export time against the show's length, file size, memory.
qt_add_executable(bench_export ${CMAKE_CURRENT_LIST_DIR}/bench_export.cpp)
target_link_libraries(bench_export PRIVATE vimorella_windows)
