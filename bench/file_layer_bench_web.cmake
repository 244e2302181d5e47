# The web build of bench/file_layer_bench.cc (the native build makes the
# native one from bench/*.cc): build-web/file_layer_bench/ holds its page.
# Included by the web build after platform/nacl_io/web/web_file_layer.cmake.
set(FILE_LAYER_BENCH_PAGE_DIR ${CMAKE_BINARY_DIR}/file_layer_bench)
add_executable(file_layer_bench ${CMAKE_CURRENT_LIST_DIR}/file_layer_bench.cc)
target_link_libraries(file_layer_bench PRIVATE ppweb_file_layer)
set_target_properties(file_layer_bench PROPERTIES
  SUFFIX .js
  RUNTIME_OUTPUT_DIRECTORY ${FILE_LAYER_BENCH_PAGE_DIR})
target_link_options(file_layer_bench PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createFileLayerBench -sPROXY_TO_PTHREAD=1
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sMAXIMUM_MEMORY=1073741824
  -sEXPORTED_RUNTIME_METHODS=callMain -sENVIRONMENT=web,worker)
add_custom_command(TARGET file_layer_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${PPWEB_FILE_LAYER_JS} ${CMAKE_CURRENT_LIST_DIR}/file_layer_bench.html
    ${FILE_LAYER_BENCH_PAGE_DIR})
