#!/bin/sh
# The file layer's throughput, native beside web, in one run:
#   bench/file_layer_bench.sh [NATIVE_BUILD] [WEB_BUILD]   (default build, build-web)
# after `make build` and `make web`.
set -e
here=$(cd "$(dirname "$0")" && pwd)
native=${1:-build}
web=${2:-build-web}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$native/file_layer_bench" --dir "$dir"
"$native/file_layer_bench" --dir "$dir" --layer
/usr/bin/node "$here/../tests/platform/web/browser_run.mjs" --root "$web/file_layer_bench" \
  --page file_layer_bench.html 2>/dev/null | grep -v ' passed, '
