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
  unicode-data libpng-dev libvterm-dev libturbojpeg0-dev libwebp-dev libgif-dev
  libsdl2-dev libgl1-mesa-dri libgl-dev libx11-dev xvfb xauth xdotool libfreetype-dev pcf2bdf
  unifont fonts-unifont xfonts-terminus xfonts-base xfonts-intl-european xfonts-75dpi xfonts-100dpi
  libgtk-3-dev libwebkit2gtk-4.1-dev bubblewrap xvfb xauth xdotool xclip dbus dbus-x11 imagemagick curl
  openbox x11-utils libayatana-appindicator3-dev libnotify-dev python3-dbus python3-gi at-spi2-core gir1.2-atspi-2.0
  tmux hyperfine procps time
  # go for the sandbox's build test: gccgo's go command is the same cmd/go, at half golang-go's size
  gccgo-go
  bash ncurses-bin sqlite3 libsqlite3-dev
  chromium nodejs
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-tools gstreamer1.0-plugins-base-apps pulseaudio pulseaudio-utils
  pocketsphinx pocketsphinx-en-us gstreamer1.0-pocketsphinx pocketsphinx-testdata
)
# The MCP servers' test with the MCP SDK's own client runs it on node (tests/interop/mcp); a
# node that brings its own npm needs Debian's none.
command -v npm >/dev/null 2>&1 || packages+=(npm)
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

# The SDK itself, at the version its lock file names.
sdk_modules() {
  local dir
  dir="$(dirname "$0")/../tests/interop/mcp"
  if [ ! -d "$dir/node_modules/@modelcontextprotocol/sdk" ] && command -v npm >/dev/null 2>&1; then
    # The lock file pins each package by its hash; without the registry the test says it skips.
    (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts) ||
      echo "install-deps: the MCP SDK could not be installed; its test will skip" >&2
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  sdk_modules
  exit 0
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
sdk_modules
