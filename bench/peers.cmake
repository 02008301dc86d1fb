# What hostile peers can make the show hold or refuse. Its peers are the tests'
# hand-written ones, so it is built with the tests.
if(TARGET vimorella_testutils)
  qt_add_executable(bench_peers ${CMAKE_CURRENT_LIST_DIR}/bench_peers.cpp)
  target_link_libraries(bench_peers PRIVATE vimorella_windows vimorella_testutils)
endif()
