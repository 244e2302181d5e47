# The browser test of the web file layer, built by the web build after
# platform/nacl_io/web/web_file_layer.cmake: the test page and its module go
# to ${CMAKE_BINARY_DIR}/file_layer_web/. The native test suite runs it
# (file_layer_web_ctest.cmake).
set(FILE_LAYER_WEB_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FILE_LAYER_WEB_PAGE_DIR ${CMAKE_BINARY_DIR}/file_layer_web)

add_executable(file_layer_web_test ${FILE_LAYER_WEB_TEST_DIR}/file_layer_web_test.cc)
target_link_libraries(file_layer_web_test PRIVATE ppweb_file_layer)
set_target_properties(file_layer_web_test PROPERTIES
  SUFFIX .js
  RUNTIME_OUTPUT_DIRECTORY ${FILE_LAYER_WEB_PAGE_DIR})
target_link_options(file_layer_web_test PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createFileLayerTest -sPROXY_TO_PTHREAD=1
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sMAXIMUM_MEMORY=1073741824
  -sPTHREAD_POOL_SIZE=4 -sEXPORTED_RUNTIME_METHODS=callMain
  -sENVIRONMENT=web,worker
)

add_custom_command(TARGET file_layer_web_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${PPWEB_FILE_LAYER_JS}
    ${FILE_LAYER_WEB_TEST_DIR}/file_layer_test.html
    ${FILE_LAYER_WEB_TEST_DIR}/file_layer_test_page.mjs
    ${FILE_LAYER_WEB_PAGE_DIR})
