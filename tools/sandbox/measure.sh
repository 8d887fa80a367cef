#!/usr/bin/env bash
# Figures of Movaro in the development sandbox, for notes; nothing is asserted:
#   measure.sh BUILD_DIR
# In a temporary sandbox: the resident memory of `movaro --tray` (a new user, then with the
# 5,000-node subscription stored), and the end-to-end program's figures run (that subscription
# added through the add flow, its group expanded, connected with traffic live: memory after a
# minute, processor time over the next, start to first frame, switch on to connected).
set -euo pipefail

build=$(cd "${1:?usage: measure.sh BUILD_DIR}" && pwd -P)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
sandbox=$here/sandbox.sh
program=$build/tools/sandbox/sandbox_e2e_program
[ -x "$program" ] || {
  echo "measure: not built: $program" >&2
  exit 1
}

root=$(mktemp -d /tmp/mvr-measure-XXXXXX)
cleanup() {
  "$sandbox" down "$root" >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
"$sandbox" up "$root" "$build" >/dev/null

# Starts the sandbox's movaro with --tray, and prints its resident memory after `settle` seconds.
tray_memory() {
  local what=$1 settle=20 pid rss
  (
    # shellcheck disable=SC1091
    . "$root/sandbox.env"
    netns=()
    [ -n "$MOVARO_SANDBOX_NETNS" ] && netns=(ip netns exec "$MOVARO_SANDBOX_NETNS")
    QT_QPA_PLATFORM=offscreen exec "${netns[@]}" "$root/Applications/Movaro.app/Contents/MacOS/movaro" --tray
  ) >"$root/tmp/tray.log" 2>&1 &
  pid=$!
  sleep "$settle"
  rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status" 2>/dev/null || echo "?")
  echo "FIGURE movaro --tray resident memory after ${settle} s, $what: $rss MB"
  # Shared libraries count in full in the resident figure; the proportional and the anonymous
  # parts say what this process adds.
  awk -v what="$what" -v settle="$settle" '/^(Pss|Anonymous):/ { printf "FIGURE movaro --tray %s after %s s, %s: %.1f MB\n", \
    ($1 == "Pss:" ? "proportional memory" : "anonymous memory"), settle, what, $2 / 1024 }' \
    "/proc/$pid/smaps_rollup" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

tray_memory "a new user"
QT_QPA_PLATFORM=offscreen TMPDIR=$root/tmp "$sandbox" exec "$root" -- "$program" \
  --gtest_also_run_disabled_tests --gtest_filter='*Figures*' | grep -E '^(FIGURE|traffic)|FAILED|OK \]|^20[0-9][0-9]-'
tray_memory "the 5,000-node subscription stored"
