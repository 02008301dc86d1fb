# The show as a video: written through the stage's menu and the command line, then read back
# with GStreamer's discoverer and decoders.
pkg_check_modules(GSTREAMER_CHECK REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-pbutils-1.0 gstreamer-app-1.0)
vimorella_add_test(tst_export SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_export.cpp
  LIBS vimorella_windows vimorella_testutils PkgConfig::GSTREAMER_CHECK TIMEOUT 300)
