#!/usr/bin/env bash
# The whole system in the development sandbox, set up as ./dev run sets it up, in a temporary root:
#   sandbox_e2e_test.sh BUILD_DIR PROGRAM [ARGUMENTS...]
# Runs PROGRAM (the end-to-end gtest program) with ARGUMENTS inside the sandbox, offscreen, then takes the sandbox
# down, and compares listings of what lies outside the root from before and after. Exits 77 when
# the program skipped a test and nothing failed.
set -uo pipefail

build=$(cd "${1:?usage: sandbox_e2e_test.sh BUILD_DIR PROGRAM}" && pwd -P)
program=${2:?usage: sandbox_e2e_test.sh BUILD_DIR PROGRAM [ARGUMENTS...]}
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
sandbox=$here/../sandbox.sh

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

root=$(mktemp -d /tmp/mvr-e2e-XXXXXX)
root=$(cd "$root" && pwd -P)
cleanup() {
  "$sandbox" down "$root" >/dev/null 2>&1
  rm -rf "$root"
}
trap cleanup EXIT

# What lies outside the root that the system could touch: anything of Movaro's at the top of /tmp,
# in the real home and in /etc (other programs may change the rest meanwhile), the machine's
# resolver and routes.
outside() {
  echo "== Movaro's names in /tmp, $HOME and /etc"
  bash "$here/movaro_traces.sh" "$root" /tmp "$HOME" /etc
  echo "== /etc/resolv.conf"
  cat /etc/resolv.conf 2>/dev/null
  echo "== routes"
  ip route show table all 2>/dev/null
  ip -6 route show 2>/dev/null
  echo "== links"
  ip -o link show 2>/dev/null | awk '{ print $2 }'
}

outside >"$root.before" 2>&1 || true

if ! "$sandbox" up "$root" "$build"; then
  echo "FAIL: the sandbox did not come up" >&2
  rm -f "$root.before"
  exit 1
fi

# The program gets the sandbox's variables and namespace, as Movaro under ./dev run does. Its skip
# code (a test skipped, none failed) is this script's too.
skipped=0
status=0
QT_QPA_PLATFORM=offscreen TMPDIR=$root/tmp "$sandbox" exec "$root" -- "$program" "$@" || status=$?
if [ "$status" -eq 77 ]; then
  skipped=1
elif [ "$status" -ne 0 ]; then
  fail "the end-to-end run failed"
fi

# Waits up to `tries` half seconds for a command to succeed.
eventually() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  "$@"
}

# The self-update: Update Now in one run; the swap once that run has ended; the new version that
# the swap opens, ended here once it has started; a last run from the swapped bundle.
update_step() {
  QT_QPA_PLATFORM=offscreen TMPDIR=$root/tmp "$sandbox" exec "$root" -- "$program" --gtest_also_run_disabled_tests \
    --gtest_filter="SandboxEndToEnd.DISABLED_$1"
}
swap_log=$root/home/Library/Logs/Movaro/update-swap.log
app_log=$root/home/Library/Logs/Movaro/app.log
if [ -n "${MOVARO_E2E_NO_UPDATE:-}" ]; then
  : # the ui-walk's runs: the update ends the process, and has its own run here
elif ! update_step UpdateNowHandsTheBundleToTheSwap; then
  fail "Update Now did not hand the bundle over"
elif ! eventually 360 test -s "$root/home/Library/Logs/Movaro/update-swap.result" ||
  ! grep -q '^0 ' "$root/home/Library/Logs/Movaro/update-swap.result"; then
  fail "the swap did not complete: $(cat "$swap_log" 2>/dev/null)"
else
  grep -q '⚠️' "$swap_log" && fail "the swap warned: $(cat "$swap_log")"
  relaunched=$(awk -v exe="$root/Applications/Movaro.app/Contents/MacOS/movaro" '$2 == exe { pid = $1 } END { print pid }' \
    "$root/macsim/opened.log" 2>/dev/null)
  if [ -z "$relaunched" ] || ! kill -0 "$relaunched" 2>/dev/null; then
    fail "the swap opened no new version that runs"
  else
    build=$(sed -n 's/.*Movaro-.*-\([0-9][0-9]*\)\.zip$/\1/p' <<<"$(ls "$root"/update/Movaro-*.zip)")
    eventually 120 grep -q "upgraded to $build;" "$app_log" || fail "the new version did not find its upgrade: $(cat "$app_log")"
    kill -TERM "$relaunched"
    eventually 60 test ! -e "/proc/$relaunched" || fail "the new version did not end"
    update_step AfterTheSwapAboutShowsTheNewVersion || fail "the swapped bundle's Movaro does not show the new version"
  fi
fi

daemon_pid=$(sed -n 's/.*"pid": *\([0-9][0-9]*\).*/\1/p' "$root/macsim/launchd.json" 2>/dev/null | head -n 1)
"$sandbox" down "$root" || fail "the sandbox did not go down"
if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null &&
  tr '\0' ' ' <"/proc/$daemon_pid/cmdline" 2>/dev/null | grep -q movaro-helper; then
  fail "the helper ($daemon_pid) still runs after the sandbox went down"
fi

outside >"$root.after" 2>&1 || true
if ! diff "$root.before" "$root.after" >"$root.diff"; then
  fail "something outside the sandbox changed:"
  cat "$root.diff" >&2
fi
rm -f "$root.before" "$root.after" "$root.diff"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
if [ "$skipped" -eq 1 ]; then
  echo "the sandbox's end-to-end run skipped tests (above)"
  exit 77
fi
echo "the sandbox's end-to-end run passed"
