# Sourced by the benchmarks: starts the devservice on a free loopback port, its output in
# $work/svc.out, and sets svc (its pid) and VEXMOOR_URL. Needs $bin and $work.
start_devservice() {
  "$bin/vxm-devservice" --listen 127.0.0.1:0 "$@" > "$work/svc.out" &
  svc=$!
  url=""
  for _ in $(seq 50); do
    url=$(sed -n 's/^listening //p' "$work/svc.out" | head -n1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  export VEXMOOR_URL="$url"
}
