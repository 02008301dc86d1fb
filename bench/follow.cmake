# One show on four screens: a leader and three followers, each the program in its own process.
qt_add_executable(bench_follow ${CMAKE_CURRENT_LIST_DIR}/bench_follow.cpp)
target_link_libraries(bench_follow PRIVATE vimorella_windows)
add_dependencies(bench_follow vimorella vimorella-send)
