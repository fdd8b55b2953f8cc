# Sourced by the desk host benchmarks: the build's bin folder (a run without vxm ends here),
# a work folder removed at exit, fake package-manager programs on PATH that run the job script
# a benchmark names, and the variables that keep the run inside the work folder.
bin="${1:-$(dirname "$0")/../build/bin}"
[ -x "$bin/vxm" ] || { echo "no vxm in $bin (build first)" >&2; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fakes" "$work/state"
printf '#!/bin/sh\nexec sh "$DESK_JOB"\n' > "$work/fakes/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "$work/fakes/sudo"
chmod +x "$work/fakes/apt-get" "$work/fakes/sudo"
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_ZEZAZE_DIR="$work/state"
export PATH="$work/fakes:$PATH" TMPDIR="$work"
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
