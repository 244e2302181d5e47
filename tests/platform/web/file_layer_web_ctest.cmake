# For the native test suite, with KELMORA_WEB_BUILD naming the web build:
# the web file layer's browser test (web_file_layer_tests.cmake builds its
# page), labelled "web".
add_test(NAME file_layer_web
  COMMAND node ${CMAKE_CURRENT_LIST_DIR}/browser_run.mjs
    --root ${KELMORA_WEB_BUILD}/file_layer_web --page file_layer_test.html)
set_tests_properties(file_layer_web PROPERTIES LABELS web TIMEOUT 900)
