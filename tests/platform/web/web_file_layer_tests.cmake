# The browser tests of the web file layer, built by the web build after
# platform/nacl_io/web/web_file_layer.cmake: each test module and its page
# go to ${CMAKE_BINARY_DIR}/file_layer_web/. The native test suite runs
# them (file_layer_web_ctest.cmake).
set(FILE_LAYER_WEB_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FILE_LAYER_WEB_PAGE_DIR ${CMAKE_BINARY_DIR}/file_layer_web)

# A test module whose instantiations |factory| makes, with its page
# (|page|.html and |page|_page.mjs).
function(file_layer_web_test target factory page)
  add_executable(${target} ${FILE_LAYER_WEB_TEST_DIR}/${target}.cc)
  target_link_libraries(${target} PRIVATE ppweb_file_layer)
  set_target_properties(${target} PROPERTIES
    SUFFIX .js
    RUNTIME_OUTPUT_DIRECTORY ${FILE_LAYER_WEB_PAGE_DIR})
  target_link_options(${target} PRIVATE
    -sMODULARIZE=1 -sEXPORT_NAME=${factory} -sPROXY_TO_PTHREAD=1
    -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=32MB -sMAXIMUM_MEMORY=4GB
    -sPTHREAD_POOL_SIZE=4 -sEXPORTED_RUNTIME_METHODS=callMain -sENVIRONMENT=web,worker)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
      ${PPWEB_FILE_LAYER_JS}
      ${FILE_LAYER_WEB_TEST_DIR}/test_page_support.mjs
      ${FILE_LAYER_WEB_TEST_DIR}/${page}.html
      ${FILE_LAYER_WEB_TEST_DIR}/${page}_page.mjs
      ${FILE_LAYER_WEB_PAGE_DIR})
endfunction()

file_layer_web_test(file_layer_web_test createFileLayerTest file_layer_test)

# The media libraries through the layer, when the web build has them.
if(TARGET PkgConfig::WEB_MEDIA AND TARGET PkgConfig::WEB_MAGICK)
  file_layer_web_test(media_files_web_test createMediaFilesTest media_files_test)
  target_include_directories(media_files_web_test PRIVATE
    ${FILE_LAYER_WEB_TEST_DIR}/../.. ${FILE_LAYER_WEB_TEST_DIR}/../../../src)
  target_link_libraries(media_files_web_test PRIVATE
    PkgConfig::WEB_MEDIA PkgConfig::WEB_MAGICK ${WEB_STATIC_LIBS})
endif()
