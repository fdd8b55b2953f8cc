# Sourced by the desktop app's benchmarks inside their own D-Bus session, with the scratch
# folder's name as $1: a folder T removed at exit (with the jobs started), an X server of its
# own, WebKit's settings for it, and HOME inside T.
T=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$T"' EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$T/display" 2>/dev/null &
for _ in $(seq 1 100); do [ -s "$T/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$T/display")" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
bwrap --unshare-all --die-with-parent --ro-bind / / true 2>/dev/null || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_CONFIG_HOME="$T/home/.config"
mkdir -p "$HOME"
