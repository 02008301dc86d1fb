# Tests of the five windows; each links the windows and the toolkit.
foreach(area startup tools stage playlists sharing internet help choosing)
  vimorella_add_test(tst_${area} SOURCES tst_${area}.cpp LIBS vimorella_windows vimorella_testutils TIMEOUT 600)
endforeach()
# The Internet photos window's tests fetch from the loopback HTTP server (tests/net.cmake).
target_link_libraries(tst_internet PRIVATE vimorella_loopbackhttp)
