# The 3D scene toolkit: CPU-side objects, meshes and animation; then the GL view.
vimorella_add_test(tst_scene SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scene.cpp
  LIBS vimorella_scene TIMEOUT 120)
vimorella_add_test(tst_scene_view SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scene_view.cpp
  LIBS vimorella_scene vimorella_testutils TIMEOUT 300)
# The same view on a HiDPI screen (200%): frames fill the window in device pixels.
add_test(NAME tst_scene_view_scale2
  COMMAND tst_scene_view windowShowsEachFrame unseenViewDrawsNothing layerWidgetFollowsLayer)
set_tests_properties(tst_scene_view_scale2 PROPERTIES TIMEOUT 300
  ENVIRONMENT "VIMORELLA_DISCOVERY_HOSTS=127.0.0.1;QT_QPA_PLATFORM=xcb;QT_SCALE_FACTOR=2")
