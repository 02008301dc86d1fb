# The LocalSend receiver: its own tests, and an outside client (Python's standard
# library only) that walks the protocol against the real program.
vimorella_add_test(tst_localsend SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_localsend.cpp
  LIBS vimorella_localsend vimorella_testutils Qt6::Gui TIMEOUT 180)
# Sending a picture to a LocalSend device: the program's own receiver on loopback.
vimorella_add_test(tst_localsend_send SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_localsend_send.cpp
  LIBS vimorella_localsend vimorella_testutils TIMEOUT 180)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME localsend_client
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/localsend_client.py --program $<TARGET_FILE:vimorella>)
  set_tests_properties(localsend_client PROPERTIES TIMEOUT 300
    ENVIRONMENT "VIMORELLA_DISCOVERY_HOSTS=127.0.0.1;QT_QPA_PLATFORM=xcb")
endif()
# The stage window's side: pictures from LocalSend apps on the stage and in the list.
vimorella_add_test(tst_localsend_stage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_localsend_stage.cpp
  LIBS vimorella_windows vimorella_testutils TIMEOUT 300)
# The real program shows a picture that the outside client sends.
if(Python3_Interpreter_FOUND)
  vimorella_add_test(tst_localsend_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_localsend_e2e.cpp
    LIBS Qt6::Widgets Qt6::Network vimorella_testutils TIMEOUT 300)
  add_dependencies(tst_localsend_e2e vimorella)
endif()
