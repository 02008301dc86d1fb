vimorella_add_test(tst_media SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_media.cpp
  LIBS vimorella_media vimorella_testutils PkgConfig::GSTREAMER TIMEOUT 180)
