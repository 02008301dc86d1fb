#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need,
# only those that are missing.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-multimedia-dev qt6-httpserver-dev qt6-websockets-dev libssl-dev
  qt6-image-formats-plugins qt6-qpa-plugins
  libturbojpeg0-dev libjxr-dev libjxr-tools libheif-dev libwebp-dev libjxl-dev libglu1-mesa-dev libxcb1-dev libspng-dev libdeflate-dev libisal-dev libsodium-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav timgm6mb-soundfont libgstreamer1.0-dev
  libgstreamer-plugins-base1.0-dev
  qt6-wayland weston
  xvfb xauth x11-utils libgl1-mesa-dri fonts-dejavu-core iproute2 xdotool pulseaudio pulseaudio-utils
  desktop-file-utils appstream dpkg-dev file
)
# The sanitized tests and scripts/fuzz.sh build with clang and its sanitizer and libFuzzer runtimes.
if [ "${VIMORELLA_CLANG:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
