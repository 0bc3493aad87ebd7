#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it.
#
#   deb_check.sh contents BUILD_DIR CPACK
#       What the package holds and declares, read with dpkg-deb: the files,
#       the conffile, maintainer scripts that parse, dependencies from
#       dpkg-shlibdeps, and a program that runs and tells the package's
#       version. Changes nothing on the machine.
#   deb_check.sh install BUILD_DIR CPACK
#       Installs it with dpkg (no systemd needs to run), installs it again
#       over itself as an upgrade, removes it and purges it, checking what
#       each step leaves: the enabled unit, an edited conffile kept, the
#       queue data under /var/lib/queueserver kept on remove and on purge.
#       Only as root, and only where allowed: CI=true, or QS_TEST_DPKG=1 on
#       a machine of one's own. Never where a queueserver package or its data
#       is already present.
#
# Exit 77: a tool is missing, or installing is not allowed here.
set -euo pipefail
mode=$1 build=$2 cpack=$3

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

for tool in dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh --test)"
done
if [ "$mode" = install ]; then
  [ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
  [ "${CI:-}" = true ] || [ "${QS_TEST_DPKG:-}" = 1 ] ||
    skip "installs and removes a package on this machine; set QS_TEST_DPKG=1 to allow it"
  if dpkg-query -W -f='${Status}' queueserver 2>/dev/null | grep -qv 'not-installed'; then
    skip "a queueserver package is already on this machine"
  fi
  for path in /var/lib/queueserver /var/lib/private/queueserver; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || skip "$path exists; its data is not the test's"
  done
fi

work=$(mktemp -d)
made_private=no
cleanup() {
  if [ "$mode" = install ]; then
    dpkg --purge queueserver >/dev/null 2>&1 || true
    rm -rf /var/lib/queueserver /var/lib/private/queueserver
    [ "$made_private" = no ] || rmdir /var/lib/private || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# cpack installs what the build holds; it builds nothing.
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb --field "$deb" Version)
echo "built $(basename "$deb")"

if [ "$mode" = contents ]; then
  [ "$(dpkg-deb --field "$deb" Package)" = queueserver ] || fail "package name"
  dpkg-deb --extract "$deb" "$work/root"
  out=$("$work/root/usr/bin/queueserver" --version)
  [ "$out" = "queueserver $version" ] || fail "--version said '$out', the package is $version"

  depends=$(dpkg-deb --field "$deb" Depends)
  # dpkg-shlibdeps ran: the C and C++ runtimes are declared, with versions.
  for lib in libc6 libstdc++6; do
    [[ "$depends" =~ (^|, )"$lib (>=" ]] || fail "Depends lacks $lib: $depends"
  done
  if ldd "$work/root/usr/bin/queueserver" | grep -q libsystemd; then
    [[ "$depends" =~ (^|, )"libsystemd0" ]] || fail "Depends lacks libsystemd0: $depends"
  fi

  # Exactly these files; no data directory: systemd makes that one.
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
  expected=$(printf '%s\n' ./etc/default/queueserver ./lib/systemd/system/queueserver.service \
    ./usr/bin/queueserver | sort)
  [ "$files" = "$expected" ] || fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

  dpkg-deb --control "$deb" "$work/control"
  [ "$(cat "$work/control/conffiles")" = /etc/default/queueserver ] ||
    fail "conffiles: $(cat "$work/control/conffiles")"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script missing or not executable"
    sh -n "$work/control/$script" || fail "$script does not parse"
  done
  echo "contents, conffile, scripts and dependencies ($depends) as expected"
  exit 0
fi

# install
unit=queueserver.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
log="$work/dpkg.log"
dpkg_do() {
  # --force-confold: dpkg never stops to ask about an edited conffile.
  DEBIAN_FRONTEND=noninteractive dpkg --force-confold "$@" </dev/null >"$log" 2>&1 ||
    fail "dpkg $*: $(cat "$log")"
}

dpkg_do --install "$deb"
out=$(/usr/bin/queueserver --version)
[ "$out" = "queueserver $version" ] || fail "installed --version said '$out'"
[ -f /lib/systemd/system/$unit ] || fail "the unit is not installed"
if [ -x /usr/bin/deb-systemd-helper ]; then
  [ -L "$wants" ] || fail "postinst did not enable $unit"
fi

# An upgrade (here: the same version again) keeps the admin's flags.
echo 'QUEUESERVER_OPTS="--port 8801"' >>/etc/default/queueserver
dpkg_do --install "$deb"
grep -q -- '--port 8801' /etc/default/queueserver || fail "the upgrade replaced the edited conffile"

# Queue data where the service keeps it (DynamicUser: /var/lib/queueserver
# links to /var/lib/private/queueserver), unless a running systemd has
# already made them for the service it started.
if [ ! -d /var/lib/private ]; then
  mkdir -m 0700 /var/lib/private
  made_private=yes
fi
mkdir -p /var/lib/private/queueserver/data/orders
[ -e /var/lib/queueserver ] || ln -s private/queueserver /var/lib/queueserver
echo 'hello|0' >/var/lib/queueserver/data/orders/0.txt

dpkg_do --remove queueserver
[ ! -e /usr/bin/queueserver ] || fail "remove left the program"
[ -f /etc/default/queueserver ] || fail "remove deleted the conffile (only purge may)"
[ "$(cat /var/lib/queueserver/data/orders/0.txt)" = 'hello|0' ] || fail "remove touched the data"

dpkg_do --purge queueserver
[ ! -e /etc/default/queueserver ] || fail "purge left the conffile"
[ ! -L "$wants" ] || fail "purge left the unit enabled"
[ "$(cat /var/lib/queueserver/data/orders/0.txt)" = 'hello|0' ] || fail "purge touched the data"
echo "installed, upgraded, removed and purged; conffile and data handled as expected"
