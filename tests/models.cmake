vimorella_add_test(tst_models SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_models.cpp
  LIBS vimorella_models vimorella_testutils TIMEOUT 60)
# Following a leader's show between real tethering managers on loopback, with no window.
vimorella_add_test(tst_follow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_follow.cpp ${CMAKE_CURRENT_LIST_DIR}/RawTetheringPeer.h
  LIBS vimorella_models vimorella_tethering vimorella_testutils TIMEOUT 120)
