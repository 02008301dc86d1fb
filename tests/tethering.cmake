vimorella_add_test(tst_tethering SOURCES tst_tethering.cpp LIBS vimorella_tethering vimorella_common vimorella_testutils Qt6::Gui TIMEOUT 180)
if(TARGET vimorella-send)
  add_dependencies(tst_tethering vimorella-send)
endif()
# What hostile peers can make the program hold or refuse; the stage's side needs the windows.
vimorella_add_test(tst_peer_bounds SOURCES tst_peer_bounds.cpp RawTetheringPeer.h
  LIBS vimorella_windows vimorella_tethering vimorella_testutils TIMEOUT 300)
