#!/usr/bin/env bash
# The Debian package, installed into a scratch root as dpkg would (never into this system):
# its contents and control fields, the maintainer scripts' steps (with the commands that would
# change this system recorded instead of run), the units checked by systemd-analyze, and the
# installed program started from an empty folder, serving its pages and stopping on SIGTERM.
# Usage: package-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/tarvix-deb-XXXXXX)
pid=
cleanup() {
    if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The package, from what is built already.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
debs=("$scratch"/out/tarvix_*_amd64.deb)
[[ -f ${debs[0]} ]] || fail "no tarvix_<version>_amd64.deb"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[[ $(basename "$deb") == "tarvix_${version}_amd64.deb" ]] || fail "file name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libctemplate libcurl4 libpqxx libhiredis libsodium adduser; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb -f "$deb" Recommends) == *ffmpeg* ]] || fail "ffmpeg is not recommended"
root=$scratch/root
control=$scratch/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"
grep -qx /etc/tarvix/tarvix.env "$control/conffiles" || fail "tarvix.env is not a conffile"
for f in usr/bin/tarvix usr/share/tarvix/packaged usr/share/tarvix/templates/index.html \
    usr/share/tarvix/static/iptv/public.m3u etc/tarvix/tarvix.env \
    lib/systemd/system/tarvix.service lib/systemd/system/tarvix@.service; do
    [[ -e $root/$f ]] || fail "missing $f"
done
if [[ -d $(dirname "$0")/../../static/vendor ]]; then
    [[ -f $root/usr/share/tarvix/static/vendor/hls.min.js ]] || fail "missing static/vendor"
fi

# The units, against this system's own units copied beside them in the root.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$root" tarvix.service tarvix@1.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

# Maintainer scripts with DPKG_ROOT set, as dpkg runs them for another root; the user, owner
# and systemd commands are recorded. /run is private to them and says that systemd runs.
stubs=$scratch/stubs
mkdir -p "$stubs"
for cmd in adduser chown deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$scratch/calls" >"$stubs/$cmd"
    chmod +x "$stubs/$cmd"
done
maintainer() {
    unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' \
        sh env DPKG_ROOT="$root" PATH="$stubs:$PATH" sh "$control/$1" "${@:2}"
}
expect_call() {
    grep -qxF -- "$1" "$scratch/calls" || fail "no call \"$1\" in: $(cat "$scratch/calls")"
}
# A private /run needs a mount namespace (root); elsewhere the scripts' steps are not checked.
scripts_checked=false
if unshare -m true 2>/dev/null; then
    scripts_checked=true
    maintainer postinst configure
    expect_call "adduser --system --group --quiet --home /var/lib/tarvix --no-create-home --gecos Tarvix video server tarvix"
    expect_call "chown tarvix:tarvix $root/var/lib/tarvix"
    expect_call "chown root:tarvix $root/etc/tarvix/tarvix.env"
    expect_call "deb-systemd-helper enable tarvix.service"
    expect_call "deb-systemd-invoke start tarvix.service"
    [[ $(stat -c %a "$root/var/lib/tarvix") == 750 ]] || fail "/var/lib/tarvix is not 0750"
    [[ $(stat -c %a "$root/etc/tarvix/tarvix.env") == 640 ]] || fail "tarvix.env is not 0640"
else
    echo "maintainer scripts not checked: no mount namespace here"
fi

# The installed program, from an empty folder, with no TARVIX_SHARE: it finds its files in the
# root's /usr/share/tarvix, beside its /usr/bin.
work=$scratch/empty
mkdir -p "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work" && exec env -i PATH="$PATH" HOME="$work" PORT="$port" "$root/usr/bin/tarvix") \
    >"$scratch/out.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/healthz" && break
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/out.log"; fail "the program exited"; }
    sleep 0.1
done
home=$(curl -s -w '\n%{http_code}' "http://127.0.0.1:$port/") || fail "/ did not answer"
[[ ${home##*$'\n'} == 200 ]] || { cat "$scratch/out.log"; fail "/ answered ${home##*$'\n'}"; }
[[ $home == *'<html'* && $home == *'/static/'* ]] || fail "/ is not a rendered page: $home"
css=$(grep -o '/static/[^"?]*\.css' <<<"$home" | head -1)
[[ -n $css ]] || fail "/ links no stylesheet"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$css") == 200 ]] ||
    fail "$css is not served"
grep -qF "templates and static files: $root/usr/share/tarvix" "$scratch/out.log" ||
    fail "the share folder is not named in the log: $(cat "$scratch/out.log")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status == 0 ]] || { cat "$scratch/out.log"; fail "exit status $status after SIGTERM"; }

# Removal stops the service and keeps data and settings; purge removes them.
if $scripts_checked; then
    echo '{}' >"$root/var/lib/tarvix/store.json"
    : >"$scratch/calls"
    maintainer prerm remove
    expect_call "deb-systemd-invoke stop tarvix.service"
    maintainer postrm remove
    [[ -f $root/var/lib/tarvix/store.json && -f $root/etc/tarvix/tarvix.env ]] ||
        fail "removal did not keep the data and settings"
    maintainer postrm purge
    [[ ! -e $root/var/lib/tarvix && ! -e $root/etc/tarvix ]] || fail "purge kept data or settings"
    expect_call "deb-systemd-helper purge tarvix.service"
fi
echo "package test: $(basename "$deb") passed"
