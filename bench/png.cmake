# PNG for peers: encodePng against Qt's default PNG writer.
qt_add_executable(bench_png ${CMAKE_CURRENT_LIST_DIR}/bench_png.cpp)
target_link_libraries(bench_png PRIVATE vimorella_imaging Qt6::Gui)
