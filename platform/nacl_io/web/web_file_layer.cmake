# The sandbox file layer of the web build (emscripten, -pthread): included
# by the web build's CMakeLists.txt.
#
# - ppweb_file_layer: an OBJECT library, so that its definitions of the C
#   library's file syscalls are always linked (from an archive they would
#   not be pulled in before libc, and emscripten's JavaScript versions would
#   win). Link it into every module.
# - PPWEB_FILE_LAYER_JS: the page's ES modules (file_systems.mjs and the
#   file worker it starts), to serve beside the page's own scripts.
set(PPWEB_FILE_LAYER_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(ppweb_file_layer OBJECT
  ${PPWEB_FILE_LAYER_DIR}/file_channel.cc
  ${PPWEB_FILE_LAYER_DIR}/opfs.cc
  ${PPWEB_FILE_LAYER_DIR}/syscalls.cc
  ${PPWEB_FILE_LAYER_DIR}/terminal.cc
  ${PPWEB_FILE_LAYER_DIR}/tmp_files.cc
  ${PPWEB_FILE_LAYER_DIR}/vfs.cc)
target_include_directories(ppweb_file_layer PUBLIC
  ${PPWEB_FILE_LAYER_DIR}/../..
  ${PPWEB_FILE_LAYER_DIR}/../../ppapi)
target_compile_features(ppweb_file_layer PUBLIC cxx_std_17)
target_compile_options(ppweb_file_layer PUBLIC -pthread)
target_link_options(ppweb_file_layer INTERFACE -pthread)

set(PPWEB_FILE_LAYER_JS
  ${PPWEB_FILE_LAYER_DIR}/file_systems.mjs
  ${PPWEB_FILE_LAYER_DIR}/file_worker.mjs)
