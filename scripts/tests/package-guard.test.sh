#!/usr/bin/env bash
# scripts/package's release guard, without a real build: the script runs in a
# scratch copy of the tree whose install-deps is a stub, with cmake, cpack and
# strip stubs on PATH and real minisign (and the real compiler, for the key
# check the script builds first). A release with a committed test key (in any
# spelling the app reads as that key), an update endpoint that is not https or
# is on loopback, or a signing key that does not match the settings' public
# key is refused before anything is built, and a release
# folder holding anything but an earlier release is refused, not deleted.
# PACKAGE overrides the script under test (to check an older version).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
under_test=${PACKAGE:-$root/scripts/package}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tree=$scratch/tree
mkdir -p "$tree/scripts" "$tree/tests/fixtures/release" "$scratch/bin"
cp "$under_test" "$tree/scripts/package"
cp "$root/build-settings.env" "$tree/"
cp "$root/tests/build-settings.test.env" "$tree/tests/"
cp "$root"/tests/fixtures/release/update-test.{key,pub} "$tree/tests/fixtures/release/"
mkdir -p "$tree/host" && cp -r "$root/host/framework" "$tree/host/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps"

# The build steps: configure writes the cache with the version, a build makes
# the binary, cpack the .deb. Each call is logged.
cat >"$scratch/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_LOG"
if [ "$1" = --build ]; then mkdir -p "$2/host" && echo binary >"$2/host/quillory"; exit 0; fi
build=$1
[ "$1" = -S ] && build=$4
mkdir -p "$build" && : >"$build/build.ninja"
echo "CMAKE_PROJECT_VERSION:STATIC=1.2.3" >"$build/CMakeCache.txt"
STUB
cat >"$scratch/bin/cpack" <<'STUB'
#!/bin/sh
mkdir -p packages && echo deb >packages/quillory_1.2.3_amd64.deb
STUB
printf '#!/bin/sh\ncp "$3" "$2"\n' >"$scratch/bin/strip"
chmod +x "$scratch/bin/"* "$tree/scripts/"*

# A release key pair of its own, and another one.
minisign -G -W -p "$scratch/release.pub" -s "$scratch/release.key" >/dev/null 2>&1 || fail "minisign -G failed"
minisign -G -W -p "$scratch/other.pub" -s "$scratch/other.key" >/dev/null 2>&1 || fail "minisign -G failed"
# settings FILE ENDPOINT PUBKEY-FILE
settings() {
  printf 'HOST_UPDATE_ENDPOINT=%s\nHOST_UPDATE_PUBKEY=%s\n' "$2" "$(base64 -w0 <"$3")" >"$1"
}
settings "$scratch/release.env" https://releases.example.org/releases/latest.json "$scratch/release.pub"

# package NAME SETTINGS KEY [VAR=VALUE...]: runs the script; its exit code in $rc.
package() {
  local name=$1 settings=$2 key=$3
  shift 3
  : >"$scratch/$name.log"
  env STUB_LOG="$scratch/$name.log" XDG_CACHE_HOME="$scratch/cache" PATH="$scratch/bin:$PATH" QUILLORY_RELEASE_SETTINGS="$settings" \
    QUILLORY_SIGNING_KEY="$key" QUILLORY_RELEASE_BUILD_DIR="$scratch/build-$name" "$@" \
    "$tree/scripts/package" >"$scratch/$name.out" 2>&1
  rc=$?
}
# refused NAME WANT SETTINGS KEY [VAR=VALUE...]: refused with WANT, before any build.
refused() {
  local name=$1 want=$2
  shift 2
  package "$name" "$@"
  [ "$rc" -ne 0 ] || fail "$name: not refused: $(tail -5 "$scratch/$name.out")"
  grep -qF "$want" "$scratch/$name.out" || fail "$name: not [$want]: $(cat "$scratch/$name.out")"
  grep -q 'cmake' "$scratch/$name.log" && fail "$name: built before refusing"
}

# A proper release, twice into the same folder (the second replaces the first).
out=$scratch/release
for run in first again; do
  package "release-$run" "$scratch/release.env" "$scratch/release.key" QUILLORY_RELEASE_DIR="$out"
  [ "$rc" -eq 0 ] || fail "release ($run): exit $rc: $(tail -20 "$scratch/release-$run.out")"
done
tarball=quillory_1.2.3_linux-$(uname -m).tar.gz
[ "$(cd "$out" 2>/dev/null && ls | sort | tr '\n' ' ')" = "latest.json quillory_1.2.3_amd64.deb $tarball $tarball.minisig " ] ||
  fail "release: the folder holds $(ls "$out" 2>/dev/null | tr '\n' ' ')"
minisign -V -p "$scratch/release.pub" -m "$out/$tarball" -x "$out/$tarball.minisig" -q ||
  fail "release: the package's signature does not verify"
grep -qP "^trusted comment: timestamp:[0-9]+\tfile:\Q$tarball\E\tversion:1\.2\.3$" "$out/$tarball.minisig" ||
  fail "release: the signed comment does not name the file and version: $(cat "$out/$tarball.minisig")"

settings "$scratch/test-key.env" https://releases.example.org/releases/latest.json "$root/tests/fixtures/release/update-test.pub"
refused test-key "HOST_UPDATE_PUBKEY is a committed test key" "$scratch/test-key.env" "$root/tests/fixtures/release/update-test.key"
refused test-secret-key "is the committed test key" "$scratch/release.env" "$root/tests/fixtures/release/update-test.key"
stand_in_key=$(sed -n 's/^HOST_UPDATE_PUBKEY=//p' "$root/tests/build-settings.test.env")
printf 'HOST_UPDATE_PUBKEY=%s\n' "$stand_in_key" >"$scratch/stand-in-key.env"
refused stand-in-key "HOST_UPDATE_PUBKEY is a committed test key" "$scratch/stand-in-key.env" ""
# The test key however spelled: the app reads each of these as its key id.
test_pub=$root/tests/fixtures/release/update-test.pub
test_line=$(sed -n 2p "$test_pub")
spelled() { # NAME VALUE [crlf]: settings whose HOST_UPDATE_PUBKEY is VALUE
  printf 'HOST_UPDATE_ENDPOINT=https://releases.example.org/latest.json\nHOST_UPDATE_PUBKEY=%s\n' "$2" >"$scratch/$1.env"
  [ "${3:-}" != crlf ] || sed -i 's/$/\r/' "$scratch/$1.env"
}
spelled key-crlf-settings "$(base64 -w0 <"$test_pub")" crlf
spelled key-base64-of-crlf "$(sed 's/$/\r/' "$test_pub" | base64 -w0)"
spelled key-line-with-blank "${test_line:0:20} ${test_line:20}"
spelled key-line-crlf "$test_line" crlf
spelled key-base64-wrapped "$(base64 -w 40 <"$test_pub" | tr '\n' ' ')"
for name in key-crlf-settings key-base64-of-crlf key-line-with-blank key-line-crlf key-base64-wrapped; do
  refused "$name" "HOST_UPDATE_PUBKEY is a committed test key" "$scratch/$name.env" ""
done
spelled key-unreadable "RWTnotakey"
refused key-unreadable "is not a minisign public key the app can read" "$scratch/key-unreadable.env" ""

i=0
for endpoint in https://127.0.0.1:17385/releases/latest.json https://localhost/latest.json "https://[::1]/latest.json" \
  https://127.1/latest.json https://2130706433/latest.json https://0.0.0.0/latest.json https://app.localhost./latest.json \
  "https://[::ffff:127.0.0.1]/latest.json" "https://[::ffff:7f00:1]:8443/latest.json"; do
  i=$((i + 1))
  settings "$scratch/loopback-$i.env" "$endpoint" "$scratch/release.pub"
  refused "loopback-$i" "is on loopback" "$scratch/loopback-$i.env" "$scratch/release.key"
done
refused loopback-base "is on loopback" "$scratch/release.env" "$scratch/release.key" \
  QUILLORY_UPDATE_BASE_URL=https://127.0.0.1:8443/releases/
settings "$scratch/plain-http.env" http://releases.example.org/releases/latest.json "$scratch/release.pub"
refused plain-http "is not https" "$scratch/plain-http.env" "$scratch/release.key"
refused plain-http-base "is not https" "$scratch/release.env" "$scratch/release.key" \
  QUILLORY_UPDATE_BASE_URL=http://downloads.example.org/releases/
refused key-mismatch "does not match HOST_UPDATE_PUBKEY" "$scratch/release.env" "$scratch/other.key"

# A folder of the user's: refused, and everything in it stays.
home=$scratch/home
mkdir -p "$home/Documents"
echo mine >"$home/notes.txt"
refused foreign-folder "holds what is not a release" "$scratch/release.env" "$scratch/release.key" QUILLORY_RELEASE_DIR="$home"
[ -f "$home/notes.txt" ] && [ -d "$home/Documents" ] || fail "foreign-folder: the folder's own files were deleted"
echo file >"$scratch/a-file"
refused not-a-folder "is not a folder" "$scratch/release.env" "$scratch/release.key" QUILLORY_RELEASE_DIR="$scratch/a-file"

# The packaging test's own release: test key and loopback, told it is one.
package test-release "$root/tests/fixtures/release/release-settings.test.env" \
  "$root/tests/fixtures/release/update-test.key" QUILLORY_TEST_RELEASE=1 QUILLORY_RELEASE_DIR="$scratch/test-release"
[ "$rc" -eq 0 ] || fail "test release: exit $rc: $(tail -20 "$scratch/test-release.out")"
grep -q "a TEST release" "$scratch/test-release.out" || fail "test release: not told it is a test release"

if ((failures)); then
  echo "package guard tests: $failures failed" >&2
  exit 1
fi
echo "package guard tests passed"
