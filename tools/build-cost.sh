#!/usr/bin/env bash
# What a cold `./dev test` costs: a clean clone of one commit in a temporary directory, built and
# tested there with an empty private ccache. Prints the CPU minutes of the whole run (user and
# system time of every process it waited for), the wall time and the ten slowest build steps.
#   tools/build-cost.sh [COMMIT]          default HEAD
#   taskset -c 0,1 tools/build-cost.sh    the same on two cores
# MOVARO_JOBS is passed on to ./dev; MOVARO_BUILD_COST_KEEP=1 keeps the directory for a closer look.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rev=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/movaro-build-cost.XXXXXX")
if [ -z "${MOVARO_BUILD_COST_KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
fi

git clone -q --no-checkout "$root" "$work/src"
git -C "$work/src" checkout -q --detach "$rev"
export CCACHE_DIR=$work/ccache CCACHE_MAXSIZE=50G
mkdir -p "$CCACHE_DIR"

echo "build-cost: $(git -C "$root" log -1 --format='%h %s' "$rev")"
echo "build-cost: in $work, $(nproc) cores, MOVARO_JOBS=${MOVARO_JOBS:-unset}"
status=0
/usr/bin/time -f '%e %U %S' -o "$work/time" "$work/src/dev" test >"$work/log" 2>&1 || status=$?
read -r wall user sys < <(tail -n 1 "$work/time")

log=$work/src/build/dev/.ninja_log
# One line per command (a command with several outputs is logged once per output).
steps() { awk -F'\t' 'NR > 1 && !seen[$1 FS $2 FS $5]++ { printf "%.1f\t%s\n", ($2 - $1) / 1000, $4 }' "$log"; }

awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "cpu:  %.1f min (user %.1f, sys %.1f)\nwall: %dm%02ds\n", (u + s) / 60, u / 60, s / 60, w / 60, w % 60 }'
if [ -f "$log" ]; then
  steps | awk -F'\t' '{ n++; t += $1; if ($2 ~ /\.o$/ && $1 > 20) slow++ }
    END { printf "steps: %d, %.1f step-minutes, %d objects over 20 s\n", n, t / 60, slow }'
  echo "slowest steps (s):"
  steps | sort -rn | head -n 10
fi
grep -E 'tests passed|tests failed|Total Test time' "$work/log" || true
if [ "$status" -ne 0 ]; then
  echo "build-cost: ./dev test failed ($status); last lines of $work/log:"
  tail -n 30 "$work/log"
  trap - EXIT
fi
exit "$status"
