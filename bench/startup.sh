#!/usr/bin/env bash
# Start-up of the real program under the offscreen platform with the software renderer: the
# time from starting the process to its window's first rendered frame (Qt's own render-loop
# log, "Frame rendered ..."), and the resident memory once it is idle. Runs each start in a
# private runtime folder and home, so a manager that is running already is not asked.
#
#   bench/startup.sh [PROGRAM] [RUNS]    default: build/bench/bin/varnel-software-manager, 5
set -euo pipefail
program=$(realpath -e -- "${1:-build/bench/bin/varnel-software-manager}")
runs=${2:-5}
idle_seconds=3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "program: $program"
echo "run  first-frame-ms  idle-rss-MiB"
for run in $(seq "$runs"); do
  mkdir -m 700 -p "$work/runtime-$run" "$work/home-$run"
  log="$work/log-$run"
  start=$(date +%s%N)
  env XDG_RUNTIME_DIR="$work/runtime-$run" HOME="$work/home-$run" \
    QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
    QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true" \
    "$program" 2>"$log" &
  pid=$!
  first=
  for _ in $(seq 2000); do
    if grep -q "Frame rendered" "$log"; then first=$(date +%s%N); break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  [ -n "$first" ] || { echo "no frame rendered; the program said:" >&2; cat "$log" >&2; exit 1; }
  sleep "$idle_seconds"
  rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%3d  %14d  %12.1f\n' "$run" $(((first - start) / 1000000)) "$(awk -v k="$rss_kib" 'BEGIN {print k / 1024}')"
done
