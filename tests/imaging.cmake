# The JPEG XR helper lands in bin next to the test, which finds it there.
vimorella_add_test(tst_imaging SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_imaging.cpp
  LIBS vimorella_imaging vimorella_testutils PkgConfig::TURBOJPEG TIMEOUT 120)
