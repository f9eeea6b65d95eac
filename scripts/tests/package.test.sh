#!/usr/bin/env bash
# The release end to end: scripts/package builds a release (version V) and the
# next one (V+1, signed with the test key), then
#  - the release binary refuses --automation and carries none of the test
#    build's loopback origins, keys or hooks;
#  - `cmake --install` lays out the binary, the desktop entry, the icons and
#    the metainfo, and the validators accept them;
#  - the .deb installs with the real apt into a clean Debian 12 root, and the
#    installed app, started by an ordinary user, shows its window there,
#    registers itself (link handler, start at login) by its installed path, and
#    answers the update check with "unsupported": apt updates it, not the app;
#  - the same user's copy from the update package (the tarball install), in a
#    folder of the user's, updates itself to V+1 served by the update stand-in.
# With --build-only it makes the two releases and stops (the CI run builds
# them while other tiers run).
# Needs root (chroot, mounts). The minimal Debian root is made once with
# debootstrap and kept in QUILLORY_TEST_CACHE (/var/cache/quillory-test), with
# the downloaded .debs; the stand-in and the app run in a private network
# namespace, so the fixed update port is ours alone.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILLORY_BUILD_DIR:-$root/build}
release_build=${QUILLORY_RELEASE_BUILD_DIR:-$root/build-release}
cache=${QUILLORY_TEST_CACHE:-/var/cache/quillory-test}
mirror=${QUILLORY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
fixtures=$root/tests/fixtures/release
update_port=17385

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
stage() { echo "== $* (at ${SECONDS}s)"; }
die() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "the packaging test needs root (chroot and mounts)"

work=$(mktemp -d /var/tmp/quillory-package.XXXXXX)
chroot_dir=$work/root
mounts=()
cleanup() {
  local kept=0
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
    mountpoint -q "${mounts[i]}" && kept=1
  done
  # Never remove through a mount that stayed (the package cache is one).
  if ((kept)); then echo "package test: left $work, a mount in it stayed" >&2; else rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the two releases ------------------------------------------------------
stage "release build (scripts/package)"
export QUILLORY_RELEASE_SETTINGS=$fixtures/release-settings.test.env
export QUILLORY_SIGNING_KEY=$fixtures/update-test.key
# The committed test key and the loopback stand-in: a release for this test only.
export QUILLORY_TEST_RELEASE=1
QUILLORY_RELEASE_BUILD_DIR=$release_build QUILLORY_RELEASE_DIR=$work/release \
  "$root/scripts/package" >"$work/package.log" 2>&1 || die "scripts/package failed: $(tail -30 "$work/package.log")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release_build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"${version%%-*}"
next=$major.$minor.$((patch + 1))
# The next release reuses this one's page; only the version differs.
QUILLORY_RELEASE_BUILD_DIR=$release_build-next QUILLORY_RELEASE_DIR=$work/next QUILLORY_VERSION=$next \
  QUILLORY_WEB_DIST=$release_build/web-dist \
  "$root/scripts/package" >"$work/package-next.log" 2>&1 ||
  die "scripts/package of $next failed: $(tail -30 "$work/package-next.log")"
[ "${1:-}" != --build-only ] || { stage "done (build only)"; exit 0; }

# ---- the release binary ----------------------------------------------------
bin=$release_build/host/quillory
out=$("$bin" --automation 2>&1)
rc=$?
[ "$rc" -eq 2 ] && [[ $out == *"does not support --automation"* ]] ||
  fail "the release binary accepted --automation (exit $rc: $out)"

test_setting() { sed -n "s/^$1=//p" "$root/tests/build-settings.test.env" | tail -n 1; }
# The loopback origins and keys of the test build; an origin counts only as a
# whole (an update endpoint on another loopback port is not a CSP origin).
loopback=()
for key in HOST_ERROR_REPORT_ORIGIN HOST_ERROR_REPORT_INGEST_ORIGIN HOST_BACKEND_HTTP_ORIGIN HOST_BACKEND_WS_ORIGIN; do
  loopback+=("$(test_setting "$key")")
done
website=$(test_setting BUILD_WEBSITE_URL)
loopback+=("${website%/}")
secrets=("$(test_setting BUILD_SUPABASE_ANON_KEY)" "$(test_setting BUILD_SENTRY_DSN)")
strings -n 8 "$bin" >"$work/strings"
find "$release_build/web-dist" -type f -exec cat {} + >"$work/page" 2>/dev/null
for origin in "${loopback[@]}"; do
  pattern="$(sed 's/[.[\*^$/]/\\&/g' <<<"$origin")([^:0-9A-Za-z.]|\$)"
  grep -Eq "$pattern" "$work/strings" && fail "the release binary holds the test origin $origin"
  grep -Eq "$pattern" "$work/page" && fail "the release page holds the test origin $origin"
done
for secret in "${secrets[@]}"; do
  grep -qF "$secret" "$work/strings" "$work/page" && fail "the release holds a test key or DSN: ${secret:0:24}..."
done
# A test build trusts a certificate named in the environment; a release never does.
grep -qx 'QUILLORY_TEST_BACKEND_CERT' "$work/strings" && fail "the release binary reads the test certificate variable"
# The memory benchmarks' forced collection is a test build's alone.
grep -qF '__FW_COLLECT_GARBAGE__' "$work/strings" && fail "the release web module gives the page a garbage collection hook"
settings_header=$release_build/host/config/generated/config/build_settings.h
for key in BUILD_WEBSITE_URL BUILD_SUPABASE_URL HOST_WEBSITE_SANDBOX_URL HOST_BACKEND_HTTP_ORIGIN \
  HOST_BACKEND_WS_ORIGIN HOST_ERROR_REPORT_ORIGIN HOST_ERROR_REPORT_INGEST_ORIGIN; do
  line=$(grep " $key = " "$settings_header")
  [[ $line =~ (localhost|127\.|\[::1\]) ]] && fail "the release CSP source $key is loopback: $line"
done
grep -qx 'QUILLORY_AUTOMATION:BOOL=OFF' "$release_build/CMakeCache.txt" || fail "automation is on in the release build"
grep -qx 'QUILLORY_TESTS:BOOL=OFF' "$release_build/CMakeCache.txt" || fail "the release build has the unit tests"

# ---- cmake --install -------------------------------------------------------
stage "install layout"
app_id=$(sed -n 's/^HOST_APP_IDENTIFIER=//p' "$root/build-settings.env")
stage=$work/stage
DESTDIR=$stage cmake --install "$release_build" >/dev/null || fail "cmake --install failed"
share=$stage/usr/share
[ -x "$stage/usr/bin/quillory" ] || fail "no /usr/bin/quillory"
desktop=$share/applications/$app_id.desktop
metainfo=$share/metainfo/$app_id.metainfo.xml
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli rejects the metainfo: $(cat "$work/appstream.log")"
grep -qx 'Exec=/usr/bin/quillory %u' "$desktop" || fail "the desktop entry does not start /usr/bin/quillory with a link"
grep -q '^MimeType=.*x-scheme-handler/quillory;' "$desktop" || fail "the desktop entry does not handle quillory: links"
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry names another icon"
for size in 16 24 32 48 64 128 256 512; do
  png=$share/icons/hicolor/${size}x$size/apps/$app_id.png
  # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
  dims=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x$size" ] || fail "icon ${size}x$size is ${dims:-missing}"
done
[ -f "$share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"

# ---- the update package ----------------------------------------------------
stage "update package"
tarball=$work/next/quillory_${next}_linux-$(uname -m).tar.gz
minisign -V -p "$fixtures/update-test.pub" -m "$tarball" -x "$tarball.minisig" -q ||
  fail "the update package's signature does not verify"
grep -qP "^trusted comment: (.*\t)?version:\Q$next\E(\t.*)?$" "$tarball.minisig" || fail "the signed comment does not name $next"
python3 - "$work/next/latest.json" "$next" "$tarball" <<'PY' || fail "latest.json does not describe the package"
import base64, json, os, sys
manifest, version, tarball = sys.argv[1:]
m = json.load(open(manifest))
assert m["version"] == version, m["version"]
(target, entry), = m["platforms"].items()
assert entry["url"] == "https://127.0.0.1:17385/releases/" + os.path.basename(tarball), entry["url"]
assert base64.b64decode(entry["signature"]) == open(tarball + ".minisig", "rb").read()
PY
[ "$(tar -tzf "$tarball")" = quillory ] || fail "the update package holds more than the executable"

# ---- a clean Debian 12 root ------------------------------------------------
stage "the .deb in a clean Debian 12 root"
mkdir -p "$cache/apt-archives/partial"
if [ ! -s "$cache/bookworm-root.tar" ]; then
  echo "making the Debian 12 root (once, kept in $cache)"
  debootstrap --variant=minbase bookworm "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    die "debootstrap failed: $(tail -20 "$work/debootstrap.log")"
  # Another run may be making it too: each writes its own file, the last rename wins.
  tar -C "$work/bootstrap" -cf "$cache/bookworm-root.tar.$$" . &&
    mv "$cache/bookworm-root.tar.$$" "$cache/bookworm-root.tar"
  rm -rf --one-file-system "$work/bootstrap"
fi
mount_in() {  # mount_in TYPE-OR-BIND SOURCE TARGET [OPTIONS]
  mkdir -p "$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$3"; else mount -t "$1" ${4:+-o "$4"} "$2" "$3"; fi || die "cannot mount $3"
  mounts+=("$3")
}
# In memory when there is room (about 1 GB is used): unpacking is faster and
# removing it is an unmount.
if (($(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) > 4 * 1024 * 1024)); then
  mount_in tmpfs tmpfs "$chroot_dir" size=3g,mode=0755
fi
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$cache/bookworm-root.tar" || die "cannot unpack the Debian root"
mount_in proc proc "$chroot_dir/proc"
mount_in bind /dev "$chroot_dir/dev"
mount_in bind /dev/pts "$chroot_dir/dev/pts"
mount_in tmpfs tmpfs "$chroot_dir/dev/shm"
mount_in bind "$cache/apt-archives" "$chroot_dir/var/cache/apt/archives"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
# A throw-away root: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$chroot_dir/etc/dpkg/dpkg.cfg.d/unsafe-io"
deb=$(basename "$work"/release/quillory_"$version"_*.deb)
cp "$work/release/$deb" "$chroot_dir/tmp/"
in_root() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq >"$work/apt.log" 2>&1 &&
  DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends "/tmp/$deb" \
    >>"$work/apt.log" 2>&1 || die "apt-get install of the .deb failed: $(tail -30 "$work/apt.log")"
[ "$(in_root dpkg-query -W -f='${Version}' quillory)" = "$version" ] || fail "dpkg does not list quillory $version"
in_root dpkg -s xdotool >/dev/null 2>&1 || fail "xdotool came not with the package"
# What the test needs in the root beside the app, not what the package needs.
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends dbus-daemon >>"$work/apt.log" 2>&1 ||
  die "cannot install dbus-daemon in the root: $(tail -20 "$work/apt.log")"
# The kept packages stay those of today's archive.
in_root apt-get autoclean -qq >>"$work/apt.log" 2>&1
installed_before=$(sha256sum <"$chroot_dir/usr/bin/quillory")

# ---- an ordinary user starts the installed app, then a copy of their own ---
stage "the installed app as a user: unsupported; the user's own copy updates itself"
update_server=$build/standins/update-server/update-server
[ -x "$update_server" ] || cmake --build "$build" --target update-server >/dev/null || die "cannot build the update stand-in"
expected=$(tar -xzOf "$tarball" quillory | sha256sum)
in_root useradd -m -s /bin/bash trial || die "cannot make the user trial"
user_uid=$(in_root id -u trial)
user_home=$chroot_dir/home/trial
# The user's copy: this release's update package, unpacked into a folder of theirs.
cp "$work/release/quillory_${version}_linux-$(uname -m).tar.gz" "$chroot_dir/tmp/quillory.tar.gz"
chmod 0644 "$chroot_dir/tmp/quillory.tar.gz"
in_root runuser -u trial -- sh -c 'mkdir -p "$HOME/.local/bin" && tar -xzf /tmp/quillory.tar.gz -C "$HOME/.local/bin"' ||
  die "the user cannot unpack the update package"
own_copy=/home/trial/.local/bin/quillory
own_before=$(sha256sum <"$chroot_dir$own_copy")
# In a private network namespace: the stand-in's fixed port, the X server's
# abstract socket and the app in the root all meet on its loopback alone.
# Started the way the launcher starts it: the installed desktop entry's Exec, without its field codes.
launch=$(sed -n 's/^Exec=//p' "$chroot_dir/usr/share/applications/$app_id.desktop" | sed 's/ %[a-zA-Z]//g')
[ -n "$launch" ] || die "the installed desktop entry has no Exec"
export chroot_dir update_server update_port work expected launch user_uid own_copy
unshare -n bash -s <<'RUN' >"$work/run.log" 2>&1
set -u
ip link set lo up
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait' EXIT
# The copies trust the stand-in's certificate through the root's own
# certificate store, as they would a real service's.
mkdir -p "$chroot_dir/usr/local/share/ca-certificates"
"$update_server" --port "$update_port" --dir "$work/next" \
  --cert-file "$chroot_dir/usr/local/share/ca-certificates/quillory-update-standin.crt" >"$work/update-server.log" 2>&1 &
pids+=($!)
mkfifo "$work/displayfd"
# No reset when the last client (a probe) leaves: a connection during one is refused.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/displayfd" >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 number <"$work/displayfd" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$number
for _ in $(seq 1 100); do grep -q listening "$work/update-server.log" && break; sleep 0.1; done
chroot "$chroot_dir" update-ca-certificates >/dev/null 2>&1 || { echo "update-ca-certificates failed"; exit 1; }
runtime=/run/user/$user_uid
mkdir -p -m 0700 "$chroot_dir$runtime"
chroot "$chroot_dir" chown trial:trial "$runtime"
# as_user LOG COMMAND...: COMMAND as the user trial, with their own HOME, the
# X server (its abstract socket, which the root shares) and a session bus.
as_user() {
  local log=$1
  shift
  chroot "$chroot_dir" runuser -u trial -- env -i PATH=/usr/bin:/bin HOME=/home/trial LANG=C.UTF-8 \
    DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$runtime" dbus-run-session -- "$@" >"$log" 2>&1 &
  pids+=($!)
}
window_of() {  # a visible window of the app, waited for
  local w=
  for _ in $(seq 1 120); do
    w=$(xdotool search --onlyvisible --class quillory 2>/dev/null | head -n 1)
    [ -n "$w" ] && break
    sleep 0.5
  done
  echo "$w"
}
wait_for_line() {  # wait_for_line LOG TEXT
  for _ in $(seq 1 120); do grep -qF "$2" "$1" && return 0; sleep 0.5; done
  return 1
}

# The installed copy.
as_user "$work/app.log" $launch
window=$(window_of)
[ -n "$window" ] && echo "WINDOW $(xwininfo -id "$window" | grep -E 'Map State|geometry' | tr -s ' ' | tr '\n' ' ')"
wait_for_line "$work/app.log" "[UPDATER] Updates are managed outside the app: /usr/bin/quillory belongs to the package quillory" &&
  echo UNSUPPORTED
# What it registered, before the user's own copy registers itself instead.
mkdir -p "$work/registered"
cp "$chroot_dir"/home/trial/.local/share/applications/*.desktop "$chroot_dir"/home/trial/.config/autostart/*.desktop \
  "$work/registered/" 2>/dev/null
app_pid=$(xdotool getwindowpid "$window" 2>/dev/null)
if [ -n "$app_pid" ]; then
  kill "$app_pid"
  for _ in $(seq 1 40); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$app_pid" 2>/dev/null
fi
for _ in $(seq 1 40); do [ -z "$(xdotool search --onlyvisible --class quillory 2>/dev/null)" ] && break; sleep 0.25; done

# The user's own copy.
as_user "$work/own-app.log" "$own_copy"
[ -n "$(window_of)" ] && echo OWN-WINDOW
for _ in $(seq 1 120); do
  [ "$(sha256sum <"$chroot_dir$own_copy")" = "$expected" ] && { echo UPDATED; break; }
  sleep 0.5
done
RUN
cat "$work/run.log"
grep -q '^WINDOW .*IsViewable' "$work/run.log" ||
  fail "the installed app showed no window: $(cat "$work/run.log"; tail -20 "$work/app.log")"
grep -qx UNSUPPORTED "$work/run.log" ||
  fail "the installed copy did not answer the update check with unsupported: $(grep -F '[UPDATER]' "$work/app.log" | tail -5)"
grep -qF "[UPDATER] Update $next not installed" "$work/app.log" && fail "the installed copy downloaded the update"
[ "$(sha256sum <"$chroot_dir/usr/bin/quillory")" = "$installed_before" ] || fail "/usr/bin/quillory was changed"
grep -qx OWN-WINDOW "$work/run.log" || fail "the user's own copy showed no window: $(tail -20 "$work/own-app.log")"
grep -qx UPDATED "$work/run.log" ||
  fail "the user's own copy did not update itself to $next: $(tail -20 "$work/own-app.log"; cat "$work/update-server.log")"
[ "$(sha256sum <"$chroot_dir$own_copy")" != "$own_before" ] || fail "$own_copy is unchanged"
[ "$(stat -c %u "$chroot_dir$own_copy")" = "$user_uid" ] || fail "$own_copy is no longer the user's"

# The installed copy registers itself by its installed path, and names it in
# TryExec so that desktops skip the entries once the package is removed.
handler=$(grep -l 'x-scheme-handler/quillory' "$work"/registered/*.desktop 2>/dev/null | head -n 1)
[ -n "$handler" ] && grep -qx 'Exec=/usr/bin/quillory %u' "$handler" && grep -qx 'TryExec=/usr/bin/quillory' "$handler" ||
  fail "the link handler of the installed copy does not start /usr/bin/quillory: $(cat "${handler:-/dev/null}")"
autostart=$(grep -L 'x-scheme-handler/quillory' "$work"/registered/*.desktop 2>/dev/null | head -n 1)
[ -n "$autostart" ] && grep -qx 'Exec=/usr/bin/quillory --hidden' "$autostart" && grep -qx 'TryExec=/usr/bin/quillory' "$autostart" ||
  fail "the start-at-login entry of the installed copy does not start /usr/bin/quillory: $(cat "${autostart:-/dev/null}")"

stage "done"
if ((failures)); then
  echo "package tests: $failures failed" >&2
  exit 1
fi
echo "package tests passed"
