#!/usr/bin/env bash
# Installs the Debian packages QueueServer needs to build, test and run.
# Does nothing when they are all there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev rapidjson-dev libgtest-dev googletest
  libfltk1.3-dev fluid libx11-dev libfontconfig-dev
  curl python3
  libsystemd-dev
)
if [ "${1:-}" = "--test" ]; then
  # The window's end-to-end test and its screenshot.
  # xfonts-base: Xvfb will not start without its default "fixed" font.
  packages+=(xvfb xauth xfonts-base xdotool x11-utils fonts-wqy-microhei imagemagick)
  # The power-cut tests' file system in memory (FUSE, from Python).
  packages+=(python3-fusepy fuse3)
  # The fuzz targets: clang and its libFuzzer runtime.
  packages+=(clang libclang-rt-14-dev)
  # The service's checks: systemd-analyze, and strace for the system calls.
  packages+=(systemd strace)
  # More than one node behind a proxy (tests/cluster/).
  packages+=(nginx-light)
  # The admin console in a real browser (tests/console/).
  packages+=(chromium chromium-driver python3-selenium)
fi
if [ "${1:-}" = "--test" ] || [ "${1:-}" = "--package" ]; then
  # The Debian package (cpack -G DEB): dpkg-shlibdeps (dpkg-dev) finds its
  # dependencies in the programs that file tells apart.
  packages+=(dpkg-dev file)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi
