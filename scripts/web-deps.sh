#!/usr/bin/env bash
# Builds the libraries that the modules link, for WebAssembly with threads,
# from Debian 12's source packages with Debian's emscripten, into a cache
# outside the tree. Prints the prefix (include/, lib/*.a, lib/pkgconfig/,
# flags.env, flags.cmake) as the last line of standard output; logs go to
# standard error. A second run with the same sources, flags and script
# finds the prefix and costs seconds.
#
#   bash scripts/web-deps.sh           build what is missing, print the prefix
#   bash scripts/web-deps.sh --check   also link and run the check program
#                                      against an existing prefix
#
# KELMORA_WEB_CACHE: cache root (default ~/.cache/kelmora-web).
set -euo pipefail
# The build_* functions run through step, by name.
# shellcheck disable=SC2317

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/web-deps.sh"
extras="$here/web-deps"
root=${KELMORA_WEB_CACHE:-$HOME/.cache/kelmora-web}
jobs=$(nproc)
# Emscripten's JS tools need Debian's own node modules when another node
# comes first on PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# One ABI for every library and for the modules that link them: shared
# memory threads everywhere (wasm-ld refuses to mix), and emscripten's C++
# exceptions, the only exception-catching libc++ that Debian's emscripten
# ships prebuilt. C code does not throw and needs no exception flag.
WEB_OPT="-O3"
WEB_CFLAGS="$WEB_OPT -pthread"
WEB_CXXFLAGS="$WEB_OPT -pthread -fexceptions"
WEB_LDFLAGS="-pthread -fexceptions"
# Configure scripts link a program for each check, and emcc optimizes every
# link at the level it is given: the checks link at -O0. No library here
# is linked at build time (static archives), so nothing else changes.
CONF_LDFLAGS="$WEB_LDFLAGS -O0"

PACKAGES=(emscripten dpkg-dev make cmake meson ninja-build pkg-config python3
          libboost-dev xz-utils patch)

# Library -> Debian source package, in build order.
LIBS=(zlib libpng libjpeg giflib libvpx opus x264 dav1d ffmpeg jsoncpp
      imagemagick)
declare -A SOURCE=(
  [zlib]=zlib [libpng]=libpng1.6 [libjpeg]=libjpeg-turbo [giflib]=giflib
  [libvpx]=libvpx [opus]=opus [x264]=x264 [dav1d]=dav1d [ffmpeg]=ffmpeg
  [jsoncpp]=libjsoncpp [imagemagick]=imagemagick
)

# What the modules use of FFmpeg; everything else stays out.
FF_ENCODERS=(
  libx264 aac             # edit module: MP4
  libvpx_vp8 libvpx_vp9   # recordings: WebM ("libvpx", "libvpx-vp9")
  libopus                 # recordings: WebM sound
)
FF_DECODERS=(
  # What browsers record (MediaRecorder) and the edit module reads.
  vp8 vp9 h264 libdav1d opus aac pcm_s16le pcm_f32le
  ffv1                    # what the edit tests' media writer makes

)
FF_MUXERS=(webm matroska mp4)
FF_DEMUXERS=(matroska mov)
FF_PARSERS=(vp8 vp9 h264 av1 opus aac)
# buffer, abuffer, buffersink and abuffersink, the graph's ends, are always in.
FF_FILTERS=(
  movie amovie                            # edit graph sources
  trim atrim setpts asetpts crop scale fps null anull
  format aformat                          # graph outputs
  overlay volume amix                     # recording graph
  aresample                               # inserted by the library itself
)
FF_PROTOCOLS=(file)

log() { echo "web-deps: $*" >&2; }
die() { log "$*"; exit 1; }

run_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  run_root apt-get update -q >&2
  run_root apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# A deb-src entry for every deb entry of the machine (both apt formats).
ensure_deb_src() {
  local dir=/etc/apt/sources.list.d tmp f
  if ! grep -rqs -e '^Types:.*deb-src' -e '^deb-src ' /etc/apt/sources.list "$dir"; then
    tmp=$(mktemp -d)
    for f in "$dir"/*.sources; do
      [ -f "$f" ] || continue
      sed 's/^Types:.*/Types: deb-src/' "$f" >> "$tmp/deb-src.sources"
      echo >> "$tmp/deb-src.sources"
    done
    for f in /etc/apt/sources.list "$dir"/*.list; do
      if [ -f "$f" ]; then sed -n 's/^deb \(.*\)$/deb-src \1/p' "$f" >> "$tmp/deb-src.list"; fi
    done
    for f in deb-src.sources deb-src.list; do
      if [ -s "$tmp/$f" ]; then
        log "adding $dir/kelmora-$f"
        run_root install -m 644 "$tmp/$f" "$dir/kelmora-$f"
      fi
    done
    rm -rf "$tmp"
    run_root apt-get update -q >&2
  elif [ -z "$(apt-cache showsrc --only-source zlib 2>/dev/null)" ]; then
    run_root apt-get update -q >&2
  fi
}


# The newest version of a source package that can be fetched: an archive
# may list a version whose files it does not serve. The choice is kept
# until the archive's list of versions changes.
resolve_version() {
  local pkg=$1 versions sig s v
  local stamp="$root/src/$pkg.version"
  versions=$(apt-cache showsrc --only-source "$pkg" | sed -n 's/^Version: //p' | sort -uVr)
  [ -n "$versions" ] || die "no source package $pkg (is there a deb-src entry?)"
  sig=$(printf '%s\n' "$versions" | sha256sum | cut -c1-16)
  if [ -f "$stamp" ] && read -r s v < "$stamp" && [ "$s" = "$sig" ] &&
      [ -d "$root/src/$pkg/${v//:/_}" ]; then
    echo "$v"
    return 0
  fi
  for v in $versions; do
    local status=0
    fetch_source "$pkg" "$v" || status=$?
    if [ "$status" -eq 0 ]; then
      echo "$sig $v" > "$stamp.tmp.$$"
      mv "$stamp.tmp.$$" "$stamp"
      echo "$v"
      return 0
    fi
    [ "$status" -eq 2 ] || die "fetching source $pkg $v failed"
    log "the archive does not serve source $pkg $v; trying an older one"
  done
  die "no version of $pkg can be fetched"
}

# Fails with 2 when the archive does not have the files (404).
fetch_source() {
  local pkg=$1 v=$2 tmp dir
  local dest="$root/src/$pkg/${v//:/_}"
  [ -d "$dest" ] && return 0
  tmp="$root/src/fetch.$pkg.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp" "$root/src/$pkg"
  log "fetching source $pkg $v"
  if ! (cd "$tmp" && apt-get source -q --only-source "$pkg=$v") > "$tmp.log" 2>&1; then
    local absent=0
    grep -q '^E: Failed to fetch .* 404 ' "$tmp.log" && absent=1
    [ "$absent" -eq 1 ] || tail -n 20 "$tmp.log" >&2
    rm -rf "$tmp" "$tmp.log"
    [ "$absent" -eq 1 ] && return 2
    return 1
  fi
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$dir" ] || { rm -rf "$tmp" "$tmp.log"; return 1; }
  mv "$dir" "$dest"
  rm -rf "$tmp" "$tmp.log"
}

boost_package() {
  dpkg-query -S /usr/include/boost/version.hpp | cut -d: -f1
}

compute_key() {
  local lib
  {
    cat "$self"
    find "$extras" -type f -print0 2>/dev/null | sort -z | xargs -0 -r cat
    for lib in "${LIBS[@]}"; do echo "$lib ${SOURCE[$lib]} ${VERSION[$lib]}"; done
    echo "boost $(dpkg-query -W -f='${Version}' "$(boost_package)")"
    dpkg-query -W -f='${Package} ${Version}\n' emscripten clang-14 lld-14 binaryen 2>/dev/null
  } | sha256sum | cut -c1-16
}

# ---------------------------------------------------------------------------
# Builds. Each runs in its own empty folder with the source copied in, its
# output going to a log; $stage is the prefix being filled.

copy_source() {
  local lib=$1
  cp -a "$root/src/${SOURCE[$lib]}/${VERSION[$lib]//:/_}" src
}

# Every build sees the libraries built before, and nothing of the
# machine's own.
build_env() {
  export EM_PKG_CONFIG_PATH="$stage/lib/pkgconfig"
  export PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig"
  export PKG_CONFIG_PATH=
  export CPPFLAGS="-I$stage/include"
  export LDFLAGS="-L$stage/lib $CONF_LDFLAGS"
}

cmake_common() {
  echo -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$stage" \
    -DCMAKE_FIND_ROOT_PATH="$stage" -DBUILD_SHARED_LIBS=OFF
}

build_zlib() {
  copy_source zlib
  cd src
  CFLAGS="$WEB_CFLAGS" emconfigure ./configure --static --prefix="$stage"
  emmake make -j"$jobs" libz.a
  emmake make install
}

build_libpng() {
  copy_source libpng
  mkdir build && cd build
  # shellcheck disable=SC2046
  emcmake cmake ../src $(cmake_common) -DCMAKE_C_FLAGS="$WEB_CFLAGS" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF -DZLIB_ROOT="$stage" \
    -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a"
  cmake --build . -j "$jobs"
  cmake --install .
}

build_libjpeg() {
  copy_source libjpeg
  mkdir build && cd build
  # Emscripten's check_type_size runs a program in node and takes its exit
  # status, which node does not give here: the sizes are wasm32's. Its own
  # default library folder: given one, it writes a build path in libjpeg.pc.
  emcmake cmake ../src -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_C_FLAGS="$WEB_CFLAGS" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DWITH_JAVA=OFF -DHAVE_SIZE_T=TRUE -DSIZE_T=4 -DHAVE_UNSIGNED_LONG=TRUE \
    -DUNSIGNED_LONG=4
  # The library alone: its install target would build every tool first.
  cmake --build . -j "$jobs" --target jpeg-static
  install -D -m 644 libjpeg.a "$stage/lib/libjpeg.a"
  install -D -m 644 pkgscripts/libjpeg.pc "$stage/lib/pkgconfig/libjpeg.pc"
  install -m 644 jconfig.h ../src/jerror.h ../src/jmorecfg.h ../src/jpeglib.h \
    "$stage/include/"
}

build_giflib() {
  copy_source giflib
  cd src
  emmake make -j"$jobs" libgif.a CC=emcc AR=emar \
    CFLAGS="-std=gnu99 -Wall -Wno-format-truncation $WEB_CFLAGS"
  install -D -m 644 libgif.a "$stage/lib/libgif.a"
  install -D -m 644 gif_lib.h "$stage/include/gif_lib.h"
}

build_libvpx() {
  copy_source libvpx
  mkdir build && cd build
  LDFLAGS="$CONF_LDFLAGS" emconfigure ../src/configure --prefix="$stage" --target=generic-gnu \
    --enable-vp8 --enable-vp9 --enable-static --disable-shared \
    --enable-multithread --disable-runtime-cpu-detect \
    --disable-examples --disable-tools --disable-docs --disable-unit-tests \
    --disable-install-bins --disable-install-srcs \
    --extra-cflags="$WEB_CFLAGS" --extra-cxxflags="$WEB_CXXFLAGS"
  emmake make -j"$jobs"
  emmake make install
  # Its archive comes without a symbol index, which wasm-ld requires.
  emranlib "$stage/lib/libvpx.a"
}

build_opus() {
  copy_source opus
  mkdir build && cd build
  CFLAGS="$WEB_CFLAGS" LDFLAGS="$CONF_LDFLAGS" \
    emconfigure ../src/configure --host=i686-pc-linux-gnu --prefix="$stage" \
    --disable-shared --enable-static --disable-doc --disable-extra-programs \
    --disable-asm --disable-intrinsics --disable-rtcd --disable-stack-protector
  emmake make -j"$jobs"
  emmake make install
}

build_x264() {
  copy_source x264
  mkdir build && cd build
  # 8-bit 4:2:0 is all that the modules encode; one bit depth halves the build.
  emconfigure ../src/configure --host=i686-gnu --prefix="$stage" \
    --enable-static --disable-cli --disable-asm --disable-opencl \
    --bit-depth=8 --disable-avs --disable-swscale --disable-lavf \
    --disable-ffms --disable-gpac --disable-lsmash \
    --extra-cflags="$WEB_CFLAGS" --extra-ldflags="$CONF_LDFLAGS"
  grep -q '^#define HAVE_POSIXTHREAD 1' config.h || { echo "x264 without threads"; return 1; }
  emmake make -j"$jobs"
  emmake make install-lib-static
}

build_dav1d() {
  copy_source dav1d
  cat > cross.ini <<EOF
[binaries]
c = 'emcc'
cpp = 'em++'
ar = 'emar'
strip = 'llvm-strip-14'
pkgconfig = 'pkg-config'

[built-in options]
c_args = [$(printf "'%s', " $WEB_CFLAGS)]
c_link_args = [$(printf "'%s', " $WEB_LDFLAGS)]

[host_machine]
system = 'emscripten'
cpu_family = 'wasm32'
cpu = 'wasm32'
endian = 'little'
EOF
  # c_thread_count=0: meson would otherwise hand every consumer a fixed
  # pthread pool through dav1d.pc.
  meson setup build src --cross-file cross.ini --prefix="$stage" --libdir=lib \
    --buildtype=release --default-library=static -Dc_thread_count=0 -Denable_asm=false \
    -Denable_tools=false -Denable_tests=false -Denable_examples=false \
    -Dlogging=false
  ninja -C build -j "$jobs"
  ninja -C build install
}

ff_enable() {
  local kind=$1; shift
  local name
  for name in "$@"; do printf -- '--enable-%s=%s\n' "$kind" "$name"; done
}

build_ffmpeg() {
  copy_source ffmpeg
  mkdir build && cd build
  local enables
  mapfile -t enables < <(
    ff_enable encoder "${FF_ENCODERS[@]}"
    ff_enable decoder "${FF_DECODERS[@]}"
    ff_enable muxer "${FF_MUXERS[@]}"
    ff_enable demuxer "${FF_DEMUXERS[@]}"
    ff_enable parser "${FF_PARSERS[@]}"
    ff_enable filter "${FF_FILTERS[@]}"
    ff_enable protocol "${FF_PROTOCOLS[@]}")
  ../src/configure --prefix="$stage" --target-os=none --enable-cross-compile \
    --arch=x86_32 --cpu=generic --cc=emcc --cxx=em++ --ar=emar --ranlib=emranlib \
    --nm=llvm-nm-14 --pkg-config=pkg-config --pkg-config-flags=--static \
    --disable-asm --disable-inline-asm --disable-x86asm --disable-runtime-cpudetect \
    --disable-autodetect --disable-everything --disable-programs --disable-doc \
    --disable-debug --disable-stripping --disable-network --disable-avdevice \
    --disable-postproc --disable-iconv --enable-pthreads --enable-zlib \
    --enable-gpl --enable-libx264 --enable-libvpx --enable-libopus --enable-libdav1d \
    --extra-cflags="$WEB_CFLAGS $CPPFLAGS" --extra-cxxflags="$WEB_CXXFLAGS" \
    --extra-ldflags="$LDFLAGS" "${enables[@]}"
  grep -q '^#define HAVE_PTHREADS 1' config.h || { echo "FFmpeg without threads"; return 1; }
  emmake make -j"$jobs"
  emmake make install
}

build_jsoncpp() {
  copy_source jsoncpp
  mkdir build && cd build
  # shellcheck disable=SC2046
  emcmake cmake ../src $(cmake_common) -DCMAKE_CXX_FLAGS="$WEB_CXXFLAGS" \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON \
    -DJSONCPP_WITH_CMAKE_PACKAGE=ON
  cmake --build . -j "$jobs"
  cmake --install .
}

build_imagemagick() {
  copy_source imagemagick
  # Callbacks whose types differ from what the library calls them as: a
  # native build does not mind, a wasm indirect call traps.
  patch -p1 -d src < "$extras/imagemagick-function-types.patch"
  mkdir build && cd build
  # The configuration files are compiled in: the module reads no
  # ImageMagick file at run time. GIF is ImageMagick's own coder.
  CFLAGS="$WEB_CFLAGS" CXXFLAGS="$WEB_CXXFLAGS" \
    emconfigure ../src/configure --host=i686-pc-linux-gnu --prefix="$stage" \
    --disable-shared --enable-static --with-quantum-depth=16 --disable-hdri \
    --disable-openmp --disable-opencl --without-modules --without-x \
    --enable-zero-configuration --disable-installed --disable-docs \
    --disable-dependency-tracking --with-magick-plus-plus --with-threads \
    --with-png --with-jpeg --with-zlib \
    --without-bzlib --without-zstd --without-dps --without-fftw --without-flif \
    --without-fpx --without-djvu --without-fontconfig --without-freetype \
    --without-raqm --without-heic --without-jbig --without-jxl --without-lcms \
    --without-openjp2 --without-lqr --without-lzma --without-openexr \
    --without-pango --without-raw --without-tiff --without-webp --without-xml \
    --without-wmf --without-rsvg --without-gslib --without-gvc --without-perl \
    --without-autotrace --without-dmr --without-zip
  # configure goes on without a delegate it cannot find.
  local want
  for want in PNG_DELEGATE JPEG_DELEGATE ZLIB_DELEGATE THREAD_SUPPORT \
      ZERO_CONFIGURATION_SUPPORT; do
    grep -q "^#define $want 1" config/config.h || { echo "ImageMagick without $want"; return 1; }
  done
  emmake make -j"$jobs" magick/libMagickCore-6.Q16.la wand/libMagickWand-6.Q16.la \
    Magick++/lib/libMagick++-6.Q16.la
  # The libraries, headers and .pc files, without the programs.
  emmake make install-libLTLIBRARIES install-data-am
}

build_boost() {
  # Header-only, and the same for every target: the machine's Debian
  # headers, only those that the modules' includes reach.
  local headers=(boost/optional.hpp boost/version.hpp) h f
  mkdir -p "$stage/include"
  for h in "${headers[@]}"; do echo "#include <$h>"; done > uses.cc
  mkdir boost-root
  ln -s /usr/include/boost boost-root/boost
  : > deps.list
  for f in -fno-exceptions -fexceptions; do
    em++ -std=c++17 -pthread "$f" -isystem boost-root -M -MF deps.d uses.cc
    tr ' \\' '\n' < deps.d | grep '^boost-root/boost/' >> deps.list
  done

  sort -u deps.list | sed 's|^boost-root/||' | while read -r f; do
    install -D -m 644 "/usr/include/$f" "$stage/include/$f"
  done
}

# Runs build_<lib> in a fresh folder; a finished one leaves a stamp, so that
# a run after an interrupted one goes on where it stopped.
step() {
  local lib=$1 t0=$SECONDS dir="$work/$1" status=0
  [ -f "$stage/.built/$lib" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  log "building $lib ${VERSION[$lib]:-}"
  # Configure scripts' scratch files (emcc leaves a .wasm beside each) stay
  # in the folder too.
  mkdir "$dir/tmp"
  (cd "$dir" || exit 1; export TMPDIR="$dir/tmp"; build_env; "build_$lib") \
    > "$work/$lib.log" 2>&1 &
  wait $! || status=$?
  if [ "$status" -ne 0 ]; then
    log "$lib failed; the end of $work/$lib.log:"
    tail -n 40 "$work/$lib.log" >&2
    return "$status"
  fi
  mkdir -p "$stage/.built"
  echo "$((SECONDS - t0))" > "$stage/.built/$lib"
  log "$lib built in $((SECONDS - t0)) s"
  rm -rf "$dir"
}

# Runs each argument (a command line) in the background; fails if any did.
together() {
  local pids=() cmd pid status=0
  for cmd in "$@"; do
    (eval "$cmd") &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return "$status"
}

media_chain() {
  together "step libvpx" "step opus" "step x264" "step dav1d"
  step ffmpeg
}

image_chain() {
  together "step libpng" "step libjpeg" "step giflib" "step jsoncpp" "step boost"
  step imagemagick
}

write_flags() {
  local prefix=$1
  cat > "$stage/flags.env" <<EOF
# Flags that every object linked with this prefix must share.
KELMORA_WEB_PREFIX="$prefix"
KELMORA_WEB_CFLAGS="$WEB_CFLAGS"
KELMORA_WEB_CXXFLAGS="$WEB_CXXFLAGS"
KELMORA_WEB_LDFLAGS="$WEB_LDFLAGS"
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
EOF
  cat > "$stage/flags.cmake" <<EOF
# Flags that every object linked with this prefix must share; include()
# after project() in an emcmake build.
set(KELMORA_WEB_PREFIX "$prefix")
set(KELMORA_WEB_CFLAGS "$WEB_CFLAGS")
set(KELMORA_WEB_CXXFLAGS "$WEB_CXXFLAGS")
set(KELMORA_WEB_LDFLAGS "$WEB_LDFLAGS")
list(APPEND CMAKE_FIND_ROOT_PATH "$prefix")
list(APPEND CMAKE_PREFIX_PATH "$prefix")
set(ENV{PKG_CONFIG_LIBDIR} "$prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
EOF
  {
    local lib
    for lib in "${LIBS[@]}"; do echo "${SOURCE[$lib]} ${VERSION[$lib]}"; done
    echo "$(boost_package) $(dpkg-query -W -f='${Version}' "$(boost_package)")"
    echo "emscripten $(dpkg-query -W -f='${Version}' emscripten)"
  } > "$stage/versions.txt"
}

# Links the check program against the prefix and runs it in node.
check_prefix() {
  local prefix=$1 dir flags status=0
  log "checking $prefix"
  flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --static --cflags --libs \
    libavformat libavfilter libavcodec libswscale libswresample libavutil Magick++ \
    jsoncpp vpx libpng libjpeg zlib) || return 1
  dir=$(mktemp -d)
  # -O1 last: a quicker link, and the libraries keep their own level.
  # shellcheck disable=SC2086
  em++ -std=c++17 $WEB_CXXFLAGS "$extras/check.cc" -o "$dir/check.js" $flags \
    -I"$prefix/include" -L"$prefix/lib" -lgif $WEB_LDFLAGS -O1 \
    -sEXIT_RUNTIME=1 -sPROXY_TO_PTHREAD -sINITIAL_MEMORY=512MB >&2 || status=1
  # main() on a thread of its own, as the modules run: a thread that the
  # page's thread would have to start while it waits for it never starts.
  # Node's own fetch() cannot load a local file; the loader falls back to
  # fs. The time limit only keeps a hang from blocking the build forever.
  if [ "$status" -eq 0 ]; then
    (cd "$dir" && timeout 900 node --no-experimental-fetch check.js) >&2 || status=1
  fi
  rm -rf "$dir"
  return "$status"
}

main() {
  local check=0
  [ "${1:-}" = "--check" ] && check=1
  ensure_packages
  ensure_deb_src
  mkdir -p "$root/src"
  exec 9> "$root/.lock"
  if ! flock -n 9; then
    log "waiting for another run of this script"
    flock 9
  fi

  declare -gA VERSION=()
  local lib pid pids=() resolved
  resolved=$(mktemp -d)
  for lib in "${LIBS[@]}"; do
    resolve_version "${SOURCE[$lib]}" > "$resolved/$lib" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || die "cannot fetch the sources"; done
  for lib in "${LIBS[@]}"; do VERSION[$lib]=$(cat "$resolved/$lib"); done
  rm -rf "$resolved"
  VERSION[boost]="$(dpkg-query -W -f='${Version}' "$(boost_package)")"
  local key prefix
  key=$(compute_key)
  prefix="$root/deps-$key"

  if [ ! -f "$prefix/.complete" ]; then
    local t0=$SECONDS
    stage="$prefix.partial"
    work="$root/build-$key"
    mkdir -p "$stage" "$work"
    log "building into $prefix (logs in $work)"
    step zlib
    together media_chain image_chain
    write_flags "$prefix"
    # Programs, manuals and run-time configuration files that the
    # libraries, built without them, never read; libtool's .la files.
    find "$stage" -name '*.la' -delete
    rm -rf "${stage:?}/bin" "${stage:?}/etc" "$stage/share/doc" "$stage/share/man" \
      "$stage/share/ffmpeg" "$stage/share/ImageMagick-6" "$stage/lib/ImageMagick-"*
    # Built under another name: the paths in its text files (.pc, cmake)
    # move with it.
    { grep -rlI --exclude-dir=.built -F "$stage" "$stage" || true; } | while read -r f; do
      sed -i "s|$stage|$prefix|g" "$f"
    done
    echo "$((SECONDS - t0))" > "$stage/.built/total"
    rm -rf "$prefix"
    mv "$stage" "$prefix"
    check_prefix "$prefix" || { mv "$prefix" "$stage"; die "check failed"; }
    touch "$prefix/.complete"
    mkdir -p "$prefix/logs"
    mv "$work"/*.log "$prefix/logs/"
    rm -rf "$work"
    log "built in $((SECONDS - t0)) s"

  elif [ "$check" -eq 1 ]; then
    check_prefix "$prefix"
  fi
  echo "$prefix"
}

main "$@"; exit

