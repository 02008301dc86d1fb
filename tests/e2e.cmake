# The real program in its own process, driven from outside as a user's script would.
vimorella_add_test(tst_e2e SOURCES tst_e2e.cpp LIBS Qt6::Widgets vimorella_testutils TIMEOUT 300)
add_dependencies(tst_e2e vimorella vimorella-send)
