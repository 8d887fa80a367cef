#!/usr/bin/env bash
# The whole system in the development sandbox, set up as ./dev run sets it up, in a temporary root:
#   sandbox_e2e_test.sh BUILD_DIR PROGRAM [ARGUMENTS...]
# Runs PROGRAM (the end-to-end gtest program) with ARGUMENTS inside the sandbox, offscreen, then takes the sandbox
# down, and compares listings of what lies outside the root from before and after.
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

# The program gets the sandbox's variables and namespace, as Movaro under ./dev run does.
QT_QPA_PLATFORM=offscreen TMPDIR=$root/tmp "$sandbox" exec "$root" -- "$program" "$@" || fail "the end-to-end run failed"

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
echo "the sandbox's end-to-end run passed"
