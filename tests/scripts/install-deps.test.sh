#!/usr/bin/env bash
# scripts/install-deps and scripts/run on a machine where some packages are
# missing: dpkg-query, apt-get, sudo, npm and the build are stubs on PATH or
# in a scratch copy of the tree, so nothing is installed or built; then the
# real tools/with-standins around a stand-in app.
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
for step in scripts/build scripts/with-x11 tools/npm-ci-if-needed tools/with-standins; do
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

# scripts/run: install what is missing, build, then start the app with its
# arguments, wrapped in the local stand-ins of the services it talks to.
run_case run "libsodium-dev" "" "libsodium-dev" "$tree/scripts/run" --hidden
grep -qx 'scripts/build ' "$scratch/run.log" || fail "run: the build did not run"
grep -qx "scripts/with-x11 $tree/tools/with-standins $tree/build/host/quillory --hidden" "$scratch/run.log" ||
  fail "run: the app was not started with the stand-ins: $(cat "$scratch/run.log")"
run_case run-complete "" "" "" "$tree/scripts/run"
grep -qx "scripts/with-x11 $tree/tools/with-standins $tree/build/host/quillory" "$scratch/run-complete.log" ||
  fail "run-complete: the app was not started"

# with-standins (the real one): the stand-ins are up while the app runs, the
# app trusts the backend's certificate, and all of it stops with the app. The
# "app" here is a script reporting what it sees. As root it all runs in a
# private network namespace, so the fixed ports are its own.
fake_app=$scratch/fake-app
cat >"$fake_app" <<'APP'
#!/usr/bin/env bash
[ -s "$QUILLORY_TEST_BACKEND_CERT" ] && echo "cert ok"
# Any HTTP answer over TLS with that certificate: the backend is up and it is its certificate.
[ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$QUILLORY_TEST_BACKEND_CERT" https://127.0.0.1/auth/v1/health)" != 000 ] &&
  echo "backend ok"
curl -s -o /dev/null -w '%{http_code}\n' -X POST http://127.0.0.1:47813/api/completion/ | grep -qx 401 && echo "completion ok"
exit 7
APP
chmod +x "$fake_app"
cat >"$scratch/standins-case" <<CASE
#!/usr/bin/env bash
"$root/tools/with-standins" "$fake_app"
echo "exit \$?"
curl -s -o /dev/null -m 2 http://127.0.0.1:47813/ && echo "completion outlived the app"
curl -sk -o /dev/null -m 2 https://127.0.0.1/ && echo "backend outlived the app"
CASE
chmod +x "$scratch/standins-case"
if [ "$(id -u)" -eq 0 ]; then
  unshare -n bash -c 'ip link set lo up && exec "$0"' "$scratch/standins-case" >"$scratch/standins.out" 2>&1
else
  "$scratch/standins-case" >"$scratch/standins.out" 2>&1
fi
grep -qx "exit 7" "$scratch/standins.out" || fail "with-standins: not the app's exit code 7: $(tail -20 "$scratch/standins.out")"
for what in "cert ok" "backend ok" "completion ok"; do
  grep -qx "$what" "$scratch/standins.out" || fail "with-standins: not $what: $(cat "$scratch/standins.out")"
done
grep -q 'quillory://auth/otp?token_hash=[0-9a-f]*&type=magiclink' "$scratch/standins.out" ||
  fail "with-standins: no sign-in link printed"
grep -q 'fixed transformation, not a language model' "$scratch/standins.out" ||
  fail "with-standins: does not say what the completion service is"
grep -q 'outlived the app' "$scratch/standins.out" && fail "with-standins: $(grep 'outlived' "$scratch/standins.out")"

if ((failures)); then
  echo "install-deps tests: $failures failed" >&2
  exit 1
fi
echo "install-deps tests passed"
