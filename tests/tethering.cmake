vimorella_add_test(tst_tethering SOURCES tst_tethering.cpp LIBS vimorella_tethering vimorella_testutils Qt6::Gui TIMEOUT 180)
if(TARGET vimorella-send)
  add_dependencies(tst_tethering vimorella-send)
endif()
