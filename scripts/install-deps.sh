#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Safe to run again.
#   --fuzz   also what fuzzing needs (scripts/fuzz.sh)
#   --bench  also the benchmarks' peers and the libraries of key_latency (make bench)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache python3 clang-format lld
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libboost1.81-dev libre2-dev libutf8proc-dev libarchive-dev zlib1g-dev libssh-dev openssh-sftp-server
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data libpng-dev libvterm-dev
  libsdl2-dev libgl1-mesa-dri libgl-dev libx11-dev xvfb xauth xdotool libfreetype-dev pcf2bdf
  unifont fonts-unifont xfonts-terminus xfonts-base xfonts-intl-european xfonts-75dpi xfonts-100dpi
  libgtk-3-dev libwebkit2gtk-4.1-dev bubblewrap xvfb xauth xdotool xclip dbus dbus-x11 imagemagick curl
  openbox x11-utils libayatana-appindicator3-dev libnotify-dev python3-dbus python3-gi at-spi2-core gir1.2-atspi-2.0
  tmux hyperfine procps time
  bash ncurses-bin sqlite3 libsqlite3-dev
  chromium
)
# Fuzzing (scripts/fuzz.sh) needs clang-19 and its libFuzzer and sanitizer runtimes: the
# default clang cannot compile std::expected of libstdc++ 12 (docs/fuzzing.md).
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi
# The terminal benchmark holds the window against xterm and alacritty and times keys from
# outside through XTest and XDamage (bench/key_latency.c); a remote terminal is held against
# `ssh -t` to an sshd the bench starts on loopback with its own files (bench/remote_keys.py).
# The tests need none of them.
if [ "${1:-}" = "--bench" ]; then
  packages+=(xterm alacritty ripgrep libxtst-dev libxdamage-dev libxfixes-dev openssh-server)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
