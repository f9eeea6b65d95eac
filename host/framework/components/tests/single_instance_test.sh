#!/bin/sh
# A second launch hands its arguments to the running instance and exits 0.
# Usage: single_instance_test.sh <probe>; run inside its own D-Bus session.
set -u
probe=$1
dir=$(mktemp -d)
trap 'kill "$first" 2>/dev/null; rm -rf "$dir"' EXIT
export FWC_PROBE_OUT="$dir/handover"

"$probe" --first &
first=$!
i=0
while [ ! -e "$dir/handover.ready" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ]; then echo "first instance never got ready"; exit 1; fi
  sleep 0.05
done

mkdir -p "$dir/cwd"
(cd "$dir/cwd" && "$probe" "myapp://open?x=1" "--hidden" "two words")
rc=$?
if [ "$rc" -ne 0 ]; then echo "second launch exited $rc"; exit 1; fi

wait "$first"
rc=$?
if [ "$rc" -ne 0 ]; then echo "first instance exited $rc"; exit 1; fi

expected=$(printf '%s\n' "$probe" "myapp://open?x=1" "--hidden" "two words" "$dir/cwd")
actual=$(cat "$dir/handover")
if [ "$actual" != "$expected" ]; then
  printf 'hand-over differs\nexpected:\n%s\nactual:\n%s\n' "$expected" "$actual"
  exit 1
fi
echo "second launch handed over"
