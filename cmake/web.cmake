# The web build (`make web`, configured with Emscripten's toolchain into
# build-web/): each module a wasm module with its JavaScript loader, from the
# same src/ and modules/, over the web side of the platform.
#
# KELMORA_WEB_DEPS: the prefix of the libraries built for the web
# (scripts/web-deps.sh); without it only the test module is built.

set(KELMORA_WEB_DEPS "" CACHE PATH "Prefix of the web dependencies (scripts/web-deps.sh)")

# Threads need shared memory; exceptions are used by the image library and
# the JSON reader. Both must be alike in every library that is linked: the
# prefix says how its libraries were built.
if(KELMORA_WEB_DEPS)
  include(${KELMORA_WEB_DEPS}/flags.cmake)
  separate_arguments(KELMORA_WEB_FLAGS UNIX_COMMAND "${KELMORA_WEB_CXXFLAGS}")
  separate_arguments(KELMORA_WEB_LINK_FLAGS UNIX_COMMAND "${KELMORA_WEB_LDFLAGS}")
else()
  set(KELMORA_WEB_FLAGS -O3 -pthread -fexceptions)
  set(KELMORA_WEB_LINK_FLAGS -pthread -fexceptions)
endif()
add_compile_options(${KELMORA_WEB_FLAGS})
add_link_options(${KELMORA_WEB_LINK_FLAGS})
# Growable memory with threads slows JavaScript's own views of it only: the
# modules' work is all in wasm.
add_link_options(-Wno-pthreads-mem-growth)

set(PLATFORM ${CMAKE_SOURCE_DIR}/platform)

# The plug-in API over the web platform: the same wrappers, the portable
# part of the Linux stand-in (message loops, completions, resources, vars)
# and the web's own parts. The media resources (tracks, the browser's video
# encoder) need the media libraries and are a library of their own.
set(PPWEB_MEDIA_NAMES
  ppapi/cpp/media_stream_audio_track.cc ppapi/cpp/media_stream_video_track.cc
  ppapi/cpp/video_encoder.cc ppplatform/media_stream_audio_track_impl.cc
  ppplatform/media_stream_video_track_impl.cc ppplatform/media_stream_hooks.cc
  ppplatform/video_encoder_impl.cc ppplatform/vpx_encoder_engine.cc)
# Host-specific: the Linux terminal and the host directories behind the
# file systems (the web's are in platform/nacl_io/web).
set(PPWEB_REPLACED_NAMES ppplatform/tty.cc ppplatform/file_systems.cc)
file(GLOB PPWEB_SOURCES CONFIGURE_DEPENDS
  ${PLATFORM}/ppapi/cpp/*.cc ${PLATFORM}/ppapi/utility/threading/*.cc
  ${PLATFORM}/ppplatform/*.cc ${PLATFORM}/ppweb/*.cc ${PLATFORM}/error_handling/web/*.cc)
set(PPWEB_MEDIA_SOURCES "")
foreach(name ${PPWEB_MEDIA_NAMES} ${PPWEB_REPLACED_NAMES})
  list(REMOVE_ITEM PPWEB_SOURCES ${PLATFORM}/${name})
endforeach()
foreach(name ${PPWEB_MEDIA_NAMES})
  list(APPEND PPWEB_MEDIA_SOURCES ${PLATFORM}/${name})
endforeach()

add_library(ppweb STATIC ${PPWEB_SOURCES})
# Nothing in the platform catches: without the exception wrappers of every
# call its frames are smaller (vars nest as deep as a page may send them)
# and faster.
target_compile_options(ppweb PRIVATE -fno-exceptions)
target_include_directories(ppweb PUBLIC ${PLATFORM})
target_link_options(ppweb INTERFACE "SHELL:--pre-js ${PLATFORM}/ppweb/ppweb_pre.js")
set_property(TARGET ppweb APPEND PROPERTY INTERFACE_LINK_DEPENDS ${PLATFORM}/ppweb/ppweb_pre.js)

# The file layer: every file call of the module, on the calling thread.
set(WEB_FILE_LAYER ${PLATFORM}/nacl_io/web/web_file_layer.cmake)
if(EXISTS ${WEB_FILE_LAYER})
  include(${WEB_FILE_LAYER})
endif()

# Links |target| as a module the page loads: its script defines
# kelmoraModuleFactory, the factory of its instantiations, one per plug-in
# instance (host/web/kelmora_module.mjs takes it as it loads the script).
function(kelmora_web_module target)
  set_target_properties(${target} PROPERTIES SUFFIX ".js"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_options(${target} PRIVATE
    --no-entry
    -sMODULARIZE=1 -sEXPORT_NAME=kelmoraModuleFactory -sENVIRONMENT=web,worker
    # Memory grows as the work needs; each instance has its own.
    -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=64MB -sMAXIMUM_MEMORY=4GB
    -sDEFAULT_PTHREAD_STACK_SIZE=2MB
    "-sEXPORTED_FUNCTIONS=_malloc,_free,_kelmora_start,_kelmora_post,_kelmora_destroy,_kelmora_report_crash"
    # Names in crash reports.
    --profiling-funcs)
endfunction()

# The two modules, from the same src/ and modules/ as the native build.
if(KELMORA_WEB_DEPS)
  find_package(PkgConfig REQUIRED)
  set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
  # Asked again at every configuration: the prefix moves when its libraries
  # or flags change.
  foreach(found WEB_MEDIA WEB_MAGICK WEB_JSONCPP)
    unset(__pkg_config_checked_${found} CACHE)
  endforeach()
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(variable ${cached})
    if(variable MATCHES "^pkgcfg_lib_WEB_")
      unset(${variable} CACHE)
    endif()
  endforeach()
  pkg_check_modules(WEB_MEDIA REQUIRED IMPORTED_TARGET GLOBAL
    libavcodec libavformat libavfilter libavutil libswscale libswresample vpx)
  pkg_check_modules(WEB_MAGICK REQUIRED IMPORTED_TARGET GLOBAL Magick++)
  pkg_check_modules(WEB_JSONCPP REQUIRED IMPORTED_TARGET GLOBAL jsoncpp)
  # Static libraries: every library each one needs.
  set(WEB_STATIC_LIBS ${WEB_MEDIA_STATIC_LDFLAGS} ${WEB_MAGICK_STATIC_LDFLAGS}
    ${WEB_JSONCPP_STATIC_LDFLAGS} -lgif)

  add_library(ppweb_media STATIC ${PPWEB_MEDIA_SOURCES})
  target_compile_options(ppweb_media PRIVATE -fno-exceptions)
  target_link_libraries(ppweb_media PUBLIC ppweb PkgConfig::WEB_MEDIA)

  file(GLOB KELMORA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cc)
  add_library(kelmora STATIC ${KELMORA_SOURCES})
  target_include_directories(kelmora PUBLIC ${CMAKE_SOURCE_DIR}/src ${KELMORA_WEB_PREFIX}/include)
  # What the web's C library lacks (thread names).
  target_compile_options(kelmora PRIVATE "SHELL:-include ${PLATFORM}/ppweb/libc_compat.h")
  target_link_libraries(kelmora PUBLIC ppweb_media PkgConfig::WEB_MEDIA PkgConfig::WEB_MAGICK
    PkgConfig::WEB_JSONCPP)

  foreach(module edit encoder)
    file(GLOB MODULE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/modules/${module}/*.cc)
    add_executable(${module}_module ${MODULE_SOURCES})
    # Whole archive: the module must carry every class of the system.
    target_link_libraries(${module}_module PRIVATE -Wl,--whole-archive kelmora -Wl,--no-whole-archive
      ppweb_media ppweb ${WEB_STATIC_LIBS})
    if(TARGET ppweb_file_layer)
      target_link_libraries(${module}_module PRIVATE ppweb_file_layer)
    endif()
    kelmora_web_module(${module}_module)
  endforeach()
endif()

# A module for the tests of the web platform (tests/host/web).
add_executable(web_test_module ${CMAKE_SOURCE_DIR}/tests/host/web/web_test_module.cc)
target_include_directories(web_test_module PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(web_test_module PRIVATE ppweb)
if(TARGET ppweb_file_layer)
  target_link_libraries(web_test_module PRIVATE ppweb_file_layer)
endif()
kelmora_web_module(web_test_module)

# The file layer's own browser tests and bench (after the modules' link:
# some take the media libraries).
if(TARGET ppweb_file_layer)
  include(${CMAKE_SOURCE_DIR}/tests/platform/web/web_file_layer_tests.cmake)
  include(${CMAKE_SOURCE_DIR}/bench/file_layer_bench_web.cmake)
endif()

# plugin-host's command for the web build.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/plugin-host-web
  CONTENT "#!/bin/sh
# Node opens a closed standard input on /dev/null: say that it was closed.
[ -e /proc/self/fd/0 ] || export KELMORA_STDIN_CLOSED=1
exec node \"${CMAKE_SOURCE_DIR}/host/web/plugin_host_web.mjs\" \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
