# The stage window: the picture step, frame time, CPU share and memory of a running show.
qt_add_executable(bench_stage ${CMAKE_CURRENT_LIST_DIR}/bench_stage.cpp)
target_link_libraries(bench_stage PRIVATE vimorella_windows PkgConfig::TURBOJPEG)
