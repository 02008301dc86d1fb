# The 3D scene toolkit: CPU-side objects, meshes and animation; then the GL view.
vimorella_add_test(tst_scene SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scene.cpp
  LIBS vimorella_scene TIMEOUT 120)
vimorella_add_test(tst_scene_view SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scene_view.cpp
  LIBS vimorella_scene vimorella_testutils TIMEOUT 300)
