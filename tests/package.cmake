# The installed tree carries the copyright file a Debian package needs, in the
# machine-readable format.
add_test(NAME tst_package_copyright
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-copyright.sh --install ${CMAKE_BINARY_DIR})
