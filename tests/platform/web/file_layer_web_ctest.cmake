# For the native test suite, with KELMORA_WEB_BUILD naming the web build:
# the web file layer's browser tests (web_file_layer_tests.cmake builds
# their pages), labelled "web".
foreach(page file_layer_test media_files_test)
  add_test(NAME ${page}_web
    COMMAND /usr/bin/node ${CMAKE_CURRENT_LIST_DIR}/browser_run.mjs
      --root ${KELMORA_WEB_BUILD}/file_layer_web --page ${page}.html)
  set_tests_properties(${page}_web PROPERTIES LABELS web TIMEOUT 900)
endforeach()
