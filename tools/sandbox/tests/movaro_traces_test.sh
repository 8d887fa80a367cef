#!/usr/bin/env bash
# The check of the end-to-end run for traces outside its root, on a made-up machine: what other
# programs do meanwhile goes unnoticed, anything of Movaro's is found.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
machine=$(mktemp -d)
trap 'rm -rf "$machine"' EXIT
tmp=$machine/tmp home=$machine/home etc=$machine/etc
root=$tmp/mvr-e2e-abc123
mkdir -p "$root/home/Library" "$home/.cache/ccache" "$home/.config" "$etc"

traces() { bash "$here/movaro_traces.sh" "$root" "$tmp" "$home" "$etc"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Older than anything the cases below write, so that a change of time shows.
mkdir -p "$home/Library/Application Support/Movaro"
touch -d '2020-01-01 00:00:00' "$home/Library/Application Support/Movaro"
before=$(traces)
[ "$(printf '%s\n' "$before" | grep -c .)" -eq 1 ] || fail "the folder that was there is not listed: $before"

# Other programs at work: compilers, other builds' sandboxes and tests, caches.
mkdir -p "$tmp/cc1a2B3c.d" "$tmp/mvr-i37/Applications/Movaro.app" "$tmp/mvr-i37/run" "$tmp/movaro_window_tests-Xy12Ab"
: >"$tmp/cc1a2B3c.s"
: >"$tmp/mvr-i37/run/movaro-helper.sock"
: >"$home/.cache/ccache/movaro-core.o"
: >"$home/.config/other.conf"
: >"$etc/hosts"
: >"$root/home/Library/com.movaro.mobileclient.mac.plist"
[ "$(traces)" = "$before" ] || fail "other programs' work counts as a trace: $(diff <(printf '%s\n' "$before") <(traces))"

# Anything of Movaro's outside the root, at the top of /tmp, anywhere in home or /etc.
for trace in "$tmp/movaro-helper.sock" "$tmp/Movaro" "$tmp/.movaro-lock" "$tmp/com.movaro.mobileclient.mac.1" \
  "$home/Library/LaunchAgents/com.movaro.mobileclient.mac.launcher.plist" "$home/.local/share/Movaro" \
  "$home/.config/movaro.conf" "$etc/resolver/com.movaro.dns" "$etc/movaro-core"; do
  mkdir -p "${trace%/*}"
  : >"$trace"
  traces | grep -qF "$trace " || fail "not found: $trace"
  [ "$(traces)" != "$before" ] || fail "no change seen for $trace"
  rm -f "$trace"
done
# A trace that was there before and is written again.
touch "$home/Library/Application Support/Movaro"
[ "$(traces)" != "$before" ] || fail "a Movaro folder written again went unnoticed"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "traces outside the root are found, and only those"
