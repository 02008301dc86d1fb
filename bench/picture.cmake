# Picture loading: our loader plus texture upload against bare TurboJPEG and
# Qt's reader, on a 12-megapixel photograph-like JPEG made at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
qt_add_executable(bench_picture ${CMAKE_CURRENT_LIST_DIR}/bench_picture.cpp)
target_link_libraries(bench_picture PRIVATE vimorella_imaging Qt6::Gui PkgConfig::BENCH_TURBOJPEG)
