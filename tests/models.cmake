vimorella_add_test(tst_models SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_models.cpp
  LIBS vimorella_models vimorella_testutils TIMEOUT 60)
