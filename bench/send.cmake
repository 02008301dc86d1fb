# Sending a photograph to another running instance on loopback.
qt_add_executable(bench_send ${CMAKE_CURRENT_LIST_DIR}/bench_send.cpp)
target_link_libraries(bench_send PRIVATE vimorella_windows)
