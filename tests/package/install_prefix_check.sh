#!/usr/bin/env bash
# `cmake --install BUILD --prefix P` puts every file under P, and under the
# prefix /usr in Debian's places (/usr/bin, /lib/systemd/system,
# /etc/default). Each install goes into a scratch DESTDIR, so nothing on the
# machine changes.
#
#   install_prefix_check.sh CMAKE BUILD_DIR UNIT_DIR
#
# UNIT_DIR is the build's QS_SYSTEMD_UNIT_DIR; when it is set, the unit goes
# where it says, and the check is skipped (exit 77).
set -euo pipefail
cmake=$1 build=$2 unit_dir=${3:-}

fail() {
  echo "FAIL: $*"
  exit 1
}
if [ -n "$unit_dir" ]; then
  echo "skipped: QS_SYSTEMD_UNIT_DIR=$unit_dir picks the unit's place"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Installs with --prefix $1 into a fresh DESTDIR and checks that exactly the
# files $2... were installed (paths as on the target machine).
check() {
  local prefix=$1
  shift
  local stage="$work/stage$RANDOM"
  mkdir "$stage"
  DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 ||
    fail "cmake --install --prefix $prefix: $(cat "$work/log")"
  local files expected
  files=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
  expected=$(printf '%s\n' "$@" | sort)
  [ "$files" = "$expected" ] ||
    fail "--prefix $prefix installed:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
}

check /opt/qs-check /opt/qs-check/bin/queueserver \
  /opt/qs-check/lib/systemd/system/queueserver.service /opt/qs-check/etc/default/queueserver
check /usr /usr/bin/queueserver /lib/systemd/system/queueserver.service \
  /etc/default/queueserver
echo "every file under its prefix; Debian's places under /usr"
