#!/bin/sh
# Usage: host/clipboard/bench/run-bench.sh BUILD_DIR
set -eu
build=${1:?build directory}
cmake --build "$build" --target quillory_clipboard_bench
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$build/host/clipboard/quillory_clipboard_bench"
