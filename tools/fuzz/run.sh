#!/usr/bin/env bash
# Runs every fuzz target a build lists in fuzz-targets/: once with libFuzzer's growing input
# lengths and once with long inputs up to the target's own limit, SECONDS each, JOBS at a time.
# New inputs go to BUILD/corpus/<target>, failures to BUILD/findings/<target>, logs to BUILD/logs.
#   tools/fuzz/run.sh BUILD SECONDS JOBS [TARGET...]
set -euo pipefail

# One run: run.sh --one BUILD SECONDS TARGET short|long
if [ "${1:-}" = --one ]; then
  build=$2 seconds=$3 name=$4 mode=$5
  binary=$(sed -n 's/^binary=//p' "$build/fuzz-targets/$name")
  corpus=$(sed -n 's/^corpus=//p' "$build/fuzz-targets/$name")
  max_len=$(sed -n 's/^max_len=//p' "$build/fuzz-targets/$name")
  mkdir -p "$build/corpus/$name" "$build/findings/$name" "$build/logs"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -print_funcs=0
    -artifact_prefix="$build/findings/$name/")
  if [ "$mode" = long ]; then
    options+=(-len_control=0 -max_len="$max_len")
  else
    # Big seeds (past findings) would otherwise lift every short input to their size.
    options+=(-max_len="$((max_len < 4096 ? max_len : 4096))")
  fi
  # A small quarantine and no returning of memory to the system: with the defaults, recycling
  # 256 MiB of freed memory and its page faults take most of the time of the heavier targets.
  export ASAN_OPTIONS="quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  # shellcheck disable=SC2086 # the corpus folders are one per word
  "$binary" "${options[@]}" "$build/corpus/$name" $corpus >"$build/logs/$name-$mode.log" 2>&1 || true
  exit 0
fi

build=$1
seconds=$2
jobs=$3
shift 3

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls "$build/fuzz-targets")
fi

for name in "${targets[@]}"; do
  [ -f "$build/fuzz-targets/$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  printf '%s %s\n' "$name" short "$name" long
done | xargs -P "$jobs" -n 2 "$(readlink -f "$0")" --one "$build" "$seconds"

status=0
printf '%-26s %14s %9s\n' target inputs findings
for name in "${targets[@]}"; do
  inputs=0
  for mode in short long; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name-$mode.log" | tail -1)
    inputs=$((inputs + ${n:-0}))
  done
  findings=$(find "$build/findings/$name" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-26s %14s %9s\n' "$name" "$inputs" "$findings"
  if [ "$findings" -gt 0 ]; then
    status=1
    find "$build/findings/$name" -maxdepth 1 -type f \
      \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -printf '  %p\n'
  fi
done
exit $status
