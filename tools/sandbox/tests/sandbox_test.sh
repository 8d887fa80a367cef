#!/usr/bin/env bash
# The sandbox's set-up script in a temporary root, with and without a network namespace:
#   sandbox_test.sh BUILD_DIR
# Needs the built bundle, macsim, the demo server, the stand-in network and the probe driver.
# Network namespaces need root and ip; without them only the no-namespace case runs and the
# script exits 77 (skipped), or fails under MOVARO_CI=1.
set -uo pipefail

build=$(cd "${1:?usage: sandbox_test.sh BUILD_DIR}" && pwd -P)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
sandbox=$here/../sandbox.sh
core=$build/standin/core/movaro-core
driver=$build/macos/Runner/tests/movaro_probe_driver
update_tool=$build/tools/update_manifest/movaro-update-tool
login_item_driver=$build/macos/Runner/tests/movaro_login_item_driver

failures=0
skipped=
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
}

scratch=$(mktemp -d)
roots=()
cleanup() {
  local root
  for root in "${roots[@]}"; do "$sandbox" down "$root" >/dev/null 2>&1; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The caller's own home and temporary folder, to see that nothing lands there.
export HOME=$scratch/caller-home TMPDIR=$scratch/caller-tmp
mkdir -p "$HOME" "$TMPDIR"

value_of() { sed -n "s/.*\"$2\": \"\\([^\"]*\\)\".*/\\1/p" "$1" | head -n 1; }

# The physical probe as Movaro runs it, aimed at the hosts the sandbox hands App.
probe() {
  local root=$1
  local hosts=$root/demo/outside-hosts.json captive host
  captive=$(value_of "$hosts" captive_portal_url)
  host=${captive#http://}
  host=${host%%/*}
  "$sandbox" exec "$root" -- "$driver" "{\"dnsHost\":\"$host\",\"httpUrl\":\"$captive\",\"expectBody\":\"Success\",
    \"tcpTargets\":[],\"dnsTimeoutMs\":3000,\"httpTimeoutMs\":5000,\"tcpTimeoutMs\":3000,\"maxBodyBytes\":4096}"
}

# What the network hands en0, as the sandbox's namespace shows it: its IPv4 and IPv6 default routes
# and its global IPv6 address, one line each.
en0_lease() {
  local root=$1
  "$sandbox" exec "$root" -- sh -c 'ip route show default dev en0; ip -6 route show default dev en0
    ip -6 -o addr show dev en0 to 2001:db8:50::2/128' 2>/dev/null
}

# One sandbox: the checks that hold with and without a namespace.
common_checks() {
  local root=$1 out=$2
  (
    # shellcheck disable=SC1091
    . "$root/sandbox.env"
    for name in MOVARO_DEV_ROOT HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR \
      TMPDIR MACSIM_ROOT MOVARO_CORE_RUN_KNOBS MOVARO_DEV_OUTSIDE_HOSTS MOVARO_DEV_CA_FILE MOVARO_DEV_PROBE_CA_FILE; do
      case "${!name}" in
        "$root" | "$root"/*) ;;
        *) echo "FAIL: $name=${!name} is outside $root" >&2 && exit 1 ;;
      esac
    done
    [ "$MOVARO_DEV_SERVICE_LINKS_ONLY" = 1 ] || exit 1
    [ -z "${https_proxy:-}${HTTPS_PROXY:-}${http_proxy:-}${ALL_PROXY:-}" ] || exit 1
  ) || fail "the sandbox's variables point outside it"

  local link
  link=$(sed -n 's/^  subscription, 20 nodes: *//p' <<<"$out")
  [[ $link =~ ^https://127\.0\.0\.1:[0-9]+/sub/[0-9a-f]+$ ]] || fail "no demo link printed: $out"
  grep -q '^  subscription, 5,000 nodes: *https://127\.0\.0\.1:' <<<"$out" || fail "no 5,000-node link printed"
  check "no QR image" test -s "$root/demo/subscription-qr.png"

  # Every outside host App reaches on its own is the sandbox's: loopback or the stand-in network.
  local hosts=$root/demo/outside-hosts.json key value
  for key in ntp_servers no_content_url captive_portal_https_url captive_portal_url mainland_doh \
    second_mainland_doh ipv6_resolver overseas_doh mainland_dns_udp; do
    value=$(value_of "$hosts" "$key")
    [[ $value =~ 127\.0\.0\.1|\.sandbox\.test/|192\.0\.2\.|198\.51\.100\.|203\.0\.113\.|2001:db8: ]] ||
      fail "$key is not a stand-in: '$value'"
  done
  # Calibration by HTTP date needs two answers: two sources, both the sandbox's.
  local dates
  dates=$(sed -n '/"http_date_urls"/,/\]/p' "$hosts" | grep -c '"https://127\.0\.0\.1:[0-9]*/')
  [ "$dates" -ge 2 ] || fail "not two HTTP date sources of the sandbox's: $(sed -n '/"http_date_urls"/,/\]/p' "$hosts")"

  # The stand-ins answer from inside the sandbox.
  "$sandbox" exec "$root" -- "$core" -ntp -ntp-servers "$(value_of "$hosts" ntp_servers)" | grep -q '"ok":true' ||
    fail "the NTP stand-in does not answer inside the sandbox"

  # The bundle-shaped tree, signed, and the update offering this build numbered one higher.
  local app=$root/Applications/Movaro.app
  check "no bundle in the sandbox" test -x "$app/Contents/MacOS/movaro"
  check "no helper payload in the bundle" test -s "$app/Contents/Resources/helper/movaro-helper"
  # shellcheck disable=SC2016
  "$sandbox" exec "$root" -- sh -c '"$MOVARO_TOOLS_DIR/codesign" --verify --deep --strict "$1"' sh "$app" ||
    fail "the sandbox's bundle is not signed"
  local payload bundle_build sha
  payload=$("$update_tool" open "$root/demo/update-manifest.json" "$(cat "$root/update/publisher.pub")") ||
    fail "the manifest does not verify with the sandbox's key"
  bundle_build=$(sed -n '/<key>CFBundleVersion<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$app/Contents/Info.plist")
  grep -q "\"build\": $((bundle_build + 1))," <<<"$payload" ||
    fail "the manifest does not offer build $((bundle_build + 1))"
  local bundle_version
  bundle_version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$app/Contents/Info.plist")
  grep -q "\"version\": \"${bundle_version%.*}.$((${bundle_version##*.} + 1))\"" <<<"$payload" ||
    fail "the manifest does not offer the version after $bundle_version: $payload"
  sha=$(sha256sum "$root"/update/Movaro-*.zip | cut -d ' ' -f 1)
  grep -q "\"sha256\": \"$sha\"" <<<"$payload" || fail "the manifest's digest is not the package's"

  # The engine's traffic comes from the demo server's counts.
  grep -q "\"traffic_file\": \"$root/demo/traffic.json\"" "$root/engine-knobs.json" || fail "no traffic knob"
  check "no traffic counts" grep -q '"down"' "$root/demo/traffic.json"

  check "status says it is not running" "$sandbox" status "$root"
  local again
  again=$("$sandbox" up "$root" "$build")
  grep -q "already running" <<<"$again" || fail "a second up does not find the running sandbox: $again"
}

# The signing certificates of a bundle, as macsim's codesign recorded them.
certificates_of() {
  sed -n '/"certificates"/,/\]/p' "$1/Contents/_CodeSignature/CodeResources"
}

# A second run on the same root: the package that the first made still matches the bundle it
# offers itself to, signed with the same identity, and says the version the manifest offers.
second_run_checks() {
  local root=$1 out=$2 package_sum identity_sum unpacked
  package_sum=$(sha256sum "$root"/update/Movaro-*.zip)
  identity_sum=$(sha256sum "$root/tls/signing/0.der")
  out=$(MOVARO_SANDBOX_NO_NAMESPACES=1 "$sandbox" up "$root" "$build") || fail "a second up failed: $out"
  [ "$(sha256sum "$root/tls/signing/0.der")" = "$identity_sum" ] || fail "a second up made a new signing identity"
  [ "$(sha256sum "$root"/update/Movaro-*.zip)" = "$package_sum" ] || fail "a second up made the package again"
  unpacked=$scratch/unpacked
  rm -rf "$unpacked"
  # shellcheck disable=SC2016
  "$sandbox" exec "$root" -- sh -c '"$MOVARO_TOOLS_DIR/ditto" -x -k "$1" "$2"' sh "$root"/update/Movaro-*.zip "$unpacked" ||
    fail "the package does not unpack"
  local installed offered
  installed=$(certificates_of "$root/Applications/Movaro.app")
  offered=$(certificates_of "$unpacked/Movaro.app")
  if [ -z "$installed" ] || [ "$installed" != "$offered" ]; then
    fail "the package is not signed like the sandbox's bundle: $offered / $installed"
  fi
  local payload version
  payload=$("$update_tool" open "$root/demo/update-manifest.json" "$(cat "$root/update/publisher.pub")")
  version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' \
    "$unpacked/Movaro.app/Contents/Info.plist")
  grep -q "\"version\": \"$version\"" <<<"$payload" || fail "the package's version $version is not the one offered"
  "$sandbox" down "$root" >/dev/null
}

# The login item's command, word for word as its launch agent names it, run inside the sandbox
# as the system runs it at login (/usr/bin/open is macsim's there): Movaro starts, in the tray.
login_item_checks() {
  local root=$1 app=$1/Applications/Movaro.app words=() word pid cmdline i
  while IFS= read -r word; do words+=("$word"); done < <("$login_item_driver" "$app" |
    sed -n '/<key>ProgramArguments<\/key>/,/<\/array>/s/.*<string>\(.*\)<\/string>.*/\1/p')
  [ "${words[0]:-}" = /usr/bin/open ] || fail "the login item does not run open: ${words[*]}"
  # shellcheck disable=SC2016
  QT_QPA_PLATFORM=offscreen "$sandbox" exec "$root" -- sh -c 'exec "$MOVARO_TOOLS_DIR/open" "$@"' open "${words[@]:1}" ||
    fail "open refused the login item's command: ${words[*]}"
  for ((i = 0; i < 100; i++)); do
    pid=$(awk -v exe="$app/Contents/MacOS/movaro" '$2 == exe { pid = $1 } END { print pid }' "$root/macsim/opened.log" 2>/dev/null)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    fail "the login item's command started no Movaro"
    return
  fi
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  [ "$cmdline" = "$app/Contents/MacOS/movaro --tray " ] || fail "Movaro was not started in the tray: '$cmdline'"
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    [ -e "/proc/$pid" ] || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

# An update package whose bytes changed since the sandbox made it is made again at the next up,
# and the manifest vouches for the new one.
tampered_package_checks() {
  local root=$1 package tampered payload
  package=$(ls "$root"/update/Movaro-*.zip)
  printf 'tampered' >>"$package"
  tampered=$(sha256sum <"$package" | cut -d ' ' -f 1)
  MOVARO_SANDBOX_NO_NAMESPACES=1 "$sandbox" up "$root" "$build" >/dev/null || fail "up over a tampered package failed"
  package=$(ls "$root"/update/Movaro-*.zip)
  [ "$(sha256sum <"$package" | cut -d ' ' -f 1)" != "$tampered" ] || fail "up kept the tampered package"
  payload=$("$update_tool" open "$root/demo/update-manifest.json" "$(cat "$root/update/publisher.pub")")
  grep -q "\"sha256\": \"$(sha256sum <"$package" | cut -d ' ' -f 1)\"" <<<"$payload" ||
    fail "the manifest's digest is not the remade package's: $payload"
  # shellcheck disable=SC2016
  "$sandbox" exec "$root" -- sh -c '"$MOVARO_TOOLS_DIR/ditto" -x -k "$1" "$2"' sh "$package" "$scratch/remade" ||
    fail "the remade package does not unpack"
  "$sandbox" down "$root" >/dev/null
}

# Every process of a root's stand-ins, and the namespaces named in `names`, that still exist.
leftovers() {
  local root=$1 names=$2 cmdline name
  for cmdline in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -qF -- "--dir $root/" && echo "process ${cmdline//[^0-9]/}"
  done
  for name in $names; do
    [ -e "/var/run/netns/$name" ] && echo "namespace $name"
  done
  return 0
}

namespaces_of() { sed -n 's/.*"[a-z]*_namespace": *"\([^"]*\)".*/\1/p' "$1/net/net.json" 2>/dev/null; }

after_down() {
  local root=$1 out=$2
  grep -q "Packets on this machine's interfaces" <<<"$out" || fail "no packet counts after the run: $out"
  if "$sandbox" status "$root"; then fail "status says it still runs"; fi
  [ -z "$(ls -A "$HOME")" ] || fail "the caller's home changed: $(ls -A "$HOME")"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "the caller's temporary folder changed: $(ls -A "$TMPDIR")"
}

# --- with a namespace of its own
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  root=$scratch/with-namespace
  roots+=("$root")
  out=$("$sandbox" up "$root" "$build") || fail "up failed: $out"
  common_checks "$root" "$out"
  ns=$(sed -n "s/^export MOVARO_SANDBOX_NETNS=//p" "$root/sandbox.env")
  if [ -z "$ns" ] || ! ip netns list | grep -q "^$ns"; then fail "no namespace for the sandbox"; fi
  grep -q '"device": "en0"' "$root/macsim/network.json" || fail "no service names en0"
  result=$(probe "$root")
  if ! grep -q '"dns":"ok"' <<<"$result" || ! grep -q '"status":200,"bodyMatched":true' <<<"$result" ||
    ! grep -q '全程走 en0' <<<"$result"; then
    fail "the physical probe did not run over en0: $result"
  fi
  # en0 down and up again: the kernel drops its default routes and IPv6 address with the link, and
  # the stand-in network hands them out again as DHCP and the router would; the probe runs as before.
  "$sandbox" exec "$root" -- ip link set en0 down || fail "cannot set en0 down"
  [ -z "$(en0_lease "$root")" ] || fail "en0 kept its default routes while down: $(en0_lease "$root")"
  "$sandbox" exec "$root" -- ip link set en0 up || fail "cannot set en0 up"
  for ((i = 0; i < 200; i++)); do
    [ "$(en0_lease "$root" | wc -l)" -eq 3 ] && break
    sleep 0.1
  done
  [ "$(en0_lease "$root" | wc -l)" -eq 3 ] ||
    fail "en0 did not get its default routes and address back: '$(en0_lease "$root")' $(cat "$root/net/net.log")"
  result=$(probe "$root")
  if ! grep -q '"status":200,"bodyMatched":true' <<<"$result" || ! grep -q '全程走 en0' <<<"$result"; then
    fail "the physical probe did not run over en0 after en0 came back: $result"
  fi
  # Nothing reaches past the stand-in network.
  if "$sandbox" exec "$root" -- "$core" -ntp -ntp-servers 1.1.1.1:123 -ntp-timeout-sec 1 2>/dev/null |
    grep -q '"ok":true'; then
    fail "an outside NTP server answered inside the sandbox"
  fi
  out=$("$sandbox" down "$root")
  after_down "$root" "$out"
  if ip netns list | grep -q "^$ns"; then fail "the namespace outlived the sandbox"; fi

  # A run that starts while the last one still goes down, and a run whose stand-ins were lost
  # track of (pid files gone, the network killed outright): nothing of the root outlives down.
  root=$scratch/overlapping
  roots+=("$root")
  "$sandbox" up "$root" "$build" >/dev/null || fail "up of the overlapping root failed"
  seen=$(namespaces_of "$root")
  "$sandbox" down "$root" >/dev/null &
  downing=$!
  "$sandbox" up "$root" "$build" >/dev/null || fail "an up during a down failed"
  wait "$downing"
  seen="$seen $(namespaces_of "$root")"
  "$sandbox" up "$root" "$build" >/dev/null || fail "up after the overlap failed"
  seen="$seen $(namespaces_of "$root")"
  kill -KILL "$(cat "$root/run/net.pid")" 2>/dev/null
  rm -f "$root/run/net.pid" "$root/run/demo.pid"
  "$sandbox" up "$root" "$build" >/dev/null || fail "up over lost stand-ins failed"
  seen="$seen $(namespaces_of "$root")"
  "$sandbox" status "$root" || fail "the sandbox over lost stand-ins does not run"
  [ "$(leftovers "$root" "$seen" | grep -c '^process')" -eq 2 ] ||
    fail "not exactly one demo server and one network run: $(leftovers "$root" "$seen")"
  "$sandbox" down "$root" >/dev/null
  left=$(leftovers "$root" "$seen")
  [ -z "$left" ] || fail "left after down: $left"
else
  skipped="network namespaces need root and ip: only the sandbox without one is tested"
  [ "${MOVARO_CI:-}" = 1 ] && fail "CI must have root and ip: $skipped"
fi

# --- without a namespace: no usable physical interface
root=$scratch/without-namespace
roots+=("$root")
out=$(MOVARO_SANDBOX_NO_NAMESPACES=1 "$sandbox" up "$root" "$build") || fail "up without namespaces failed: $out"
common_checks "$root" "$out"
grep -q '^export MOVARO_SANDBOX_NETNS=$' "$root/sandbox.env" || grep -q "^export MOVARO_SANDBOX_NETNS=''$" \
  "$root/sandbox.env" || fail "a namespace named without namespaces"
while read -r device; do
  [ ! -e "/sys/class/net/$device" ] || fail "service device $device is a link of this machine"
done < <(sed -n 's/.*"device": "\([^"]*\)".*/\1/p' "$root/macsim/network.json")
result=$(probe "$root")
grep -q '"result":null' <<<"$result" || fail "the probe found a physical interface: $result"
login_item_checks "$root"
out=$("$sandbox" down "$root")
after_down "$root" "$out"
second_run_checks "$root" "$out"
tampered_package_checks "$root"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
if [ -n "$skipped" ]; then
  echo "skipped: $skipped"
  [ -n "${MOVARO_SKIP_LOG:-}" ] && echo "sandbox_test.sh: $skipped" >>"$MOVARO_SKIP_LOG"
  exit 77
fi
echo "sandbox checks passed"
