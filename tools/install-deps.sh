#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need, when missing.
# Uses sudo when not root. Usage: tools/install-deps.sh [--test]
set -euo pipefail

packages=(
  build-essential dpkg-dev cmake ninja-build pkg-config git
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libyuv-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-liberation fontconfig
  libasound2-dev libv4l-dev libsodium-dev
  libsystemd-dev prometheus-cpp-dev libcurl4-openssl-dev libssl-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libxcb1-dev libxcb-shm0-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    desktop-file-utils appstream lintian man-db gstreamer1.0-x python3
    ffmpeg gstreamer1.0-tools gstreamer1.0-libav gstreamer1.0-plugins-base mediainfo
    gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
    faketime xvfb xauth time clang-14 libclang-rt-14-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev vlc-bin vlc-plugin-base mpv
    qemu-system-x86 busybox-static kmod cpio v4l-utils alsa-utils
    systemd udev prometheus
    ceph-mon ceph-mgr ceph-osd radosgw ceph-common awscli curl
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
