# The real program in its own process, driven from outside as a user's script would.
vimorella_add_test(tst_e2e SOURCES tst_e2e.cpp LIBS Qt6::Widgets vimorella_testutils TIMEOUT 300)
add_dependencies(tst_e2e vimorella vimorella-send)
# One show on three screens: a leader and two followers, each the real program.
vimorella_add_test(tst_follow_e2e SOURCES tst_follow_e2e.cpp LIBS Qt6::Widgets vimorella_testutils TIMEOUT 180)
add_dependencies(tst_follow_e2e vimorella vimorella-send)
