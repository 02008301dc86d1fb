# The show under load: event-loop lateness, music start, pairing, frame rate and CPU share.
# Its music is the tests' generated tone, so it is built with the tests.
if(TARGET vimorella_testutils)
  qt_add_executable(bench_busy ${CMAKE_CURRENT_LIST_DIR}/bench_busy.cpp)
  target_link_libraries(bench_busy PRIVATE vimorella_windows vimorella_testutils)
  target_compile_definitions(bench_busy PRIVATE VIMORELLA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
