# The loopback HTTP server is shared by every test that needs a web peer.
qt_add_library(vimorella_loopbackhttp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LoopbackHttpServer.h ${CMAKE_CURRENT_LIST_DIR}/LoopbackHttpServer.cpp)
target_include_directories(vimorella_loopbackhttp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vimorella_loopbackhttp PUBLIC Qt6::Core Qt6::Network)

vimorella_add_test(tst_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_net.cpp
  LIBS vimorella_net vimorella_loopbackhttp vimorella_testutils TIMEOUT 120)
