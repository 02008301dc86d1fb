# The picture step: prepared at the drawn size plus the upload of its levels, against
# bare TurboJPEG, on a 12-megapixel photograph-like JPEG made at run time.
qt_add_executable(bench_picture ${CMAKE_CURRENT_LIST_DIR}/bench_picture.cpp)
target_link_libraries(bench_picture PRIVATE vimorella_imaging Qt6::Gui PkgConfig::TURBOJPEG)
# The phone and web formats beside it, against libheif's and libwebp's own decode.
if(TARGET PkgConfig::PHONE_DECODERS)
  target_link_libraries(bench_picture PRIVATE PkgConfig::PHONE_DECODERS)
  target_compile_definitions(bench_picture PRIVATE VIMORELLA_BENCH_PHONE_FORMATS)
endif()
