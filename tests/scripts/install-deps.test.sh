#!/usr/bin/env bash
# scripts/install-deps and scripts/run on a machine where some packages are
# missing: dpkg-query, apt-get, sudo, npm and the build are stubs on PATH or
# in a scratch copy of the tree, so nothing is installed or built.
# INSTALL_DEPS overrides the script under test (to check an older version).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
under_test=${INSTALL_DEPS:-$root/scripts/install-deps}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A tree with the real install-deps and run, and harmless build steps.
tree=$scratch/tree
mkdir -p "$tree/scripts" "$tree/tools" "$tree/web" "$tree/tests/e2e" "$scratch/bin"
cp "$under_test" "$tree/scripts/install-deps"
cp "$root/scripts/run" "$tree/scripts/run"
: >"$tree/web/package-lock.json"
: >"$tree/tests/e2e/package-lock.json"
for step in scripts/build scripts/with-x11 tools/npm-ci-if-needed; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$step" >"$tree/$step"
done

# dpkg-query as on Debian: installed packages print "name ii ", a package
# removed with its configuration left prints "name rc ", and one it has never
# heard of goes to stderr and makes the exit code 1.
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
rc=0
for arg in "$@"; do
  case $arg in -*) continue ;; esac
  if [[ " $STUB_UNKNOWN " == *" $arg "* ]]; then
    echo "dpkg-query: no packages found matching $arg" >&2
    rc=1
  elif [[ " $STUB_REMOVED " == *" $arg "* ]]; then
    echo "$arg rc "
  else
    echo "$arg ii "
  fi
done
exit $rc
STUB
printf '#!/bin/sh\necho "apt-get $*" >>"$STUB_LOG"\n' >"$scratch/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
# node and npm present, so the package list does not depend on this machine.
printf '#!/bin/sh\necho v20.0.0\n' >"$scratch/bin/node"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/npm"
chmod +x "$scratch/bin/"* "$tree/scripts/"* "$tree/tools/"*

# run_case NAME UNKNOWN REMOVED EXPECTED_INSTALL COMMAND...
run_case() {
  local name=$1 unknown=$2 removed=$3 expected=$4
  shift 4
  local log=$scratch/$name.log
  : >"$log"
  STUB_LOG=$log STUB_UNKNOWN=$unknown STUB_REMOVED=$removed PATH="$scratch/bin:$PATH" \
    "$@" >"$scratch/$name.out" 2>&1
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$name: exit $rc: $(cat "$scratch/$name.out")"
  local installs
  installs=$(grep '^apt-get install' "$log" | sed 's/^apt-get install -y -qq --no-install-recommends //' || true)
  if [ -z "$expected" ]; then
    grep -q '^apt-get' "$log" && fail "$name: apt-get was called: $(grep '^apt-get' "$log")"
  else
    [ "$installs" = "$expected" ] || fail "$name: apt-get install [$installs], want [$expected]"
    grep -qx 'apt-get update -qq' "$log" || fail "$name: no apt-get update before the install"
  fi
  grep -qx "tools/npm-ci-if-needed $tree/web" "$log" || fail "$name: npm ci of web/ not run"
  grep -qx "tools/npm-ci-if-needed $tree/tests/e2e" "$log" || fail "$name: npm ci of tests/e2e/ not run"
}

run_case fresh "cmake xvfb libgtest-dev" "xdotool" "cmake libgtest-dev xvfb xdotool" "$tree/scripts/install-deps"
grep -q 'installing cmake libgtest-dev xvfb xdotool' "$scratch/fresh.out" ||
  fail "fresh: install-deps does not say what it installs"
run_case complete "" "" "" "$tree/scripts/install-deps"

# scripts/run: install what is missing, build, then start the app with its arguments.
run_case run "libsodium-dev" "" "libsodium-dev" "$tree/scripts/run" --hidden
grep -qx 'scripts/build ' "$scratch/run.log" || fail "run: the build did not run"
grep -qx "scripts/with-x11 $tree/build/host/quillory --hidden" "$scratch/run.log" ||
  fail "run: the app was not started: $(cat "$scratch/run.log")"
run_case run-complete "" "" "" "$tree/scripts/run"
grep -qx "scripts/with-x11 $tree/build/host/quillory" "$scratch/run-complete.log" ||
  fail "run-complete: the app was not started"

if ((failures)); then
  echo "install-deps tests: $failures failed" >&2
  exit 1
fi
echo "install-deps tests passed"
