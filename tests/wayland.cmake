# The stage on Wayland, under a headless weston of the test's own.
vimorella_add_test(tst_wayland_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_wayland_e2e.cpp
  LIBS vimorella_windows vimorella_testutils TIMEOUT 300
  LAUNCHER bash ${PROJECT_SOURCE_DIR}/scripts/with-weston.sh)
