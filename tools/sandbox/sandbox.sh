#!/usr/bin/env bash
# The development sandbox that ./dev run starts, under one root directory; tests call it too.
#
#   sandbox.sh up ROOT BUILD_DIR      set up the sandbox (again) and start its stand-ins
#   sandbox.sh exec ROOT [--record-display] [--until-app-ends] -- COMMAND...
#                                     run a command inside: the sandbox's variables and, where
#                                     namespaces can be made, its network namespace; with
#                                     --until-app-ends, return only once no Movaro of the sandbox
#                                     runs (an update's swap and the new version it opens)
#   sandbox.sh status ROOT            exit status 0 while the sandbox's stand-ins run
#   sandbox.sh down ROOT              stop the helper and the stand-ins, remove the namespaces,
#                                     and print the packet counts of the machine's interfaces
#
# Inside ROOT: home/ (HOME and the XDG directories), run/, tmp/, macsim/ (its state with a few
# network services), Applications/Movaro.app (the bundle-shaped tree, signed by the sandbox),
# tls/ (the sandbox's CA), update/ (the update key pair and package), demo/ (the demo server),
# net/ (the stand-in physical network) and sandbox.env (the variables, for `source`).
# Nothing outside ROOT is changed, apart from the network namespaces that live as long as the
# sandbox (/var/run/netns). MOVARO_SANDBOX_NO_NAMESPACES=1 leaves them out, as does a machine
# where they cannot be made: the sandbox then has no usable physical interface. Up and down of one
# root take turns; each first stops whatever an earlier run of the same root left running (found
# by its --dir under ROOT, whatever the pid files say), and never touches another root's.
set -euo pipefail

readonly HELPER_LABEL=com.movaro.mobileclient.mac.helper
readonly SIGNING_IDENTITY=movaro-sandbox
# Fixed loopback ports keep the printed link the same from run to run; taken ones are replaced.
readonly HTTPS_PORT=47443 FIRST_NODE_PORT=47001 NTP_PORT=47123

die() {
  echo "sandbox: $*" >&2
  exit 1
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

# An absolute root of plain characters: it is written into JSON and property lists unescaped.
root_of() {
  local dir=$1
  [ -n "$dir" ] || die "no root given"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  [[ $dir =~ ^/[A-Za-z0-9/._-]+$ ]] || die "the root must be a plain path: $dir"
  printf '%s\n' "$dir"
}

# The live process in a pid file, when it still runs the named program.
live_pid() {
  local file=$1 name=$2 pid
  [ -s "$file" ] || return 1
  pid=$(cat "$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$name" || return 1
  printf '%s\n' "$pid"
}

# The pids of the sandbox programs named PROGRAM (movaro-sandbox-net, movaro-demo-server) that run
# with "--dir DIR", whatever their pid files say.
programs_of() {
  local program=$1 dir=$2 cmdline pid i
  local -a args
  for cmdline in /proc/[0-9]*/cmdline; do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    mapfile -d '' args 2>/dev/null <"$cmdline" || continue
    if [ "${#args[@]}" -lt 3 ] || [ "${args[0]##*/}" != "$program" ]; then continue; fi
    for ((i = 1; i + 1 < ${#args[@]}; i++)); do
      if [ "${args[i]}" = --dir ] && [ "${args[i + 1]}" = "$dir" ]; then
        echo "$pid"
        break
      fi
    done
  done
}

# Stops processes: SIGTERM, then SIGKILL to those still there after ten seconds.
stop_all() {
  local pid i left
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    left=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  for pid in "$@"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
}

# Every stand-in network of this root: its processes, and then the namespaces they were named
# after (<prefix><pid>-...) or that net.json names, where the process that made them is gone.
stop_networks() {
  local root=$1 pid name maker
  local -a pids
  mapfile -t pids < <(programs_of movaro-sandbox-net "$root/net")
  stop_all "${pids[@]}"
  rm -f "$root/run/net.pid"
  command -v ip >/dev/null || return 0
  local -a names=()
  for pid in "${pids[@]}"; do
    mapfile -t -O "${#names[@]}" names < <(ip netns list 2>/dev/null | awk -v p="mvsandbox-$pid-" 'index($1, p) == 1 { print $1 }')
  done
  if [ -s "$root/net/net.json" ]; then
    mapfile -t -O "${#names[@]}" names < <(sed -n 's/.*"[a-z]*_namespace": *"\(mvsandbox-[0-9][0-9]*-[^"]*\)".*/\1/p' "$root/net/net.json")
  fi
  for name in "${names[@]}"; do
    if [ -z "$name" ] || [ ! -e "/var/run/netns/$name" ]; then continue; fi
    maker=${name#mvsandbox-}
    maker=${maker%%-*}
    # Ours are all stopped by now: a live maker is another root's process that got the pid again.
    kill -0 "$maker" 2>/dev/null && continue
    ip netns delete "$name" 2>/dev/null || true
  done
}

stop_demo_servers() {
  local root=$1
  local -a pids
  mapfile -t pids < <(programs_of movaro-demo-server "$root/demo")
  stop_all "${pids[@]}"
  rm -f "$root/run/demo.pid"
}

# The Movaro of the sandbox's bundle, and an update's swap script that will open it again.
app_running() {
  local root=$1 cmdline
  local app=$root/Applications/Movaro.app/Contents/MacOS/movaro
  local swap=$root/home/Library/Caches/com.movaro.mobileclient.mac/update-stage/swap.sh
  local -a args
  for cmdline in /proc/[0-9]*/cmdline; do
    mapfile -d '' args 2>/dev/null <"$cmdline" || continue
    [ "${args[0]:-}" = "$app" ] && return 0
    [ "${args[1]:-}" = "$swap" ] && [ "${args[2]:-}" = swap ] && return 0
  done
  return 1
}

# Takes the root's lock (fd 9) for up and down, so that they take turns.
lock_root() {
  local root=$1
  mkdir -p "$root/run"
  exec 9>"$root/run/lock"
  flock 9
}

# "name rx tx" for every interface of this machine's namespace but loopback.
packet_counts() {
  local dev name
  for dev in /sys/class/net/*; do
    name=${dev##*/}
    [ "$(cat "$dev/type" 2>/dev/null)" = 772 ] && continue
    printf '%s %s %s\n' "$name" "$(cat "$dev/statistics/rx_packets")" "$(cat "$dev/statistics/tx_packets")"
  done
}

plist_value() {
  local plist=$1 key=$2
  sed -n "/<key>$key<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}" "$plist"
}

# Waits until the log holds `word`, or the process has ended; true when the word came.
wait_for_word() {
  local log=$1 word=$2 pid=$3 i
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$word" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -- "$word" "$log" 2>/dev/null
}

write_env() {
  local root=$1 tools=$2 ns=$3 manifest=$4 name
  {
    echo "# The development sandbox's variables (written by sandbox.sh up)."
    for name in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY; do
      echo "unset $name"
    done
    printf 'export %s=%q\n' \
      MOVARO_DEV_ROOT "$root" \
      HOME "$root/home" \
      XDG_CONFIG_HOME "$root/home/.config" \
      XDG_CACHE_HOME "$root/home/.cache" \
      XDG_DATA_HOME "$root/home/.local/share" \
      XDG_STATE_HOME "$root/home/.local/state" \
      XDG_RUNTIME_DIR "$root/run/xdg" \
      TMPDIR "$root/tmp" \
      DBUS_SESSION_BUS_ADDRESS "unix:path=$root/run/no-session-bus" \
      NO_PROXY '*' \
      no_proxy '*' \
      MACSIM_ROOT "$root/macsim" \
      MOVARO_TOOLS_DIR "$tools" \
      MOVARO_CORE_RUN_KNOBS "$root/engine-knobs.json" \
      MOVARO_UPDATE_MANIFEST_URL "$manifest" \
      MOVARO_UPDATE_PUBLIC_KEY "$(cat "$root/update/publisher.pub")" \
      MOVARO_DEV_OUTSIDE_HOSTS "$root/demo/outside-hosts.json" \
      MOVARO_DEV_CA_FILE "$root/tls/ca.pem" \
      MOVARO_DEV_PROBE_CA_FILE "$root/tls/ca.pem" \
      MOVARO_DEV_SERVICE_LINKS_ONLY 1 \
      MOVARO_SANDBOX_NETNS "$ns"
  } >"$root/sandbox.env.new"
  mv "$root/sandbox.env.new" "$root/sandbox.env"
}

# Runs a command with the sandbox's variables, in its namespace when it has one.
in_sandbox() {
  local root=$1
  shift
  (
    # shellcheck disable=SC1091
    . "$root/sandbox.env"
    if [ -n "$MOVARO_SANDBOX_NETNS" ]; then
      exec ip netns exec "$MOVARO_SANDBOX_NETNS" "$@"
    fi
    exec "$@"
  )
}

# The build's bundle in the sandbox's /Applications, and the update package: the same build as
# the next version (the last number of the version and the build number one higher), both signed
# with the sandbox's identity. The package is made again whenever the build or the identity differs
# from the ones it was made from, or its bytes are no longer the ones made: the manifest signed
# over it would vouch for whatever it became.
make_bundles() {
  local root=$1 build=$2 tools=$3
  local bundle=$build/macos/Runner/Movaro.app
  [ -x "$bundle/Contents/MacOS/movaro" ] || die "no built bundle in $bundle"
  rm -rf "$root/Applications/Movaro.app"
  cp -a "$bundle" "$root/Applications/Movaro.app"
  "$tools/codesign" --force --sign "$SIGNING_IDENTITY" "$root/Applications/Movaro.app" 2>/dev/null ||
    die "cannot sign the sandbox's bundle"

  local current_version current
  current_version=$(plist_value "$bundle/Contents/Info.plist" CFBundleShortVersionString)
  [[ $current_version =~ ^([0-9]+\.)*[0-9]+$ ]] || die "the bundle's version is not dotted numbers: $current_version"
  version=${current_version%"${current_version##*.}"}$((10#${current_version##*.} + 1))
  current=$(plist_value "$bundle/Contents/Info.plist" CFBundleVersion)
  [[ $current =~ ^[0-9]+$ ]] || die "the bundle's build number is not a number: $current"
  next_build=$((current + 1))
  package=$root/update/Movaro-$version-$next_build.zip
  local made_from
  made_from=$(
    cd "$bundle" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    sha256sum "$MACSIM_ROOT/identities/$SIGNING_IDENTITY"/*.der
  )
  made_from=$(sha256sum <<<"$made_from" | cut -d ' ' -f 1)
  if [ -s "$package" ] &&
    [ "$(cat "$package.from" 2>/dev/null)" = "$made_from $(sha256sum <"$package" | cut -d ' ' -f 1)" ]; then
    return 0
  fi
  local stage=$root/update/stage
  rm -rf "$stage" "$root"/update/Movaro-*.zip "$root"/update/Movaro-*.zip.from
  mkdir -p "$stage"
  cp -a "$bundle" "$stage/Movaro.app"
  sed -i -e "/<key>CFBundleVersion<\/key>/{n;s|<string>[0-9]*</string>|<string>$next_build</string>|;}" \
    -e "/<key>CFBundleShortVersionString<\/key>/{n;s|<string>[0-9.]*</string>|<string>$version</string>|;}" \
    "$stage/Movaro.app/Contents/Info.plist"
  "$tools/codesign" --force --sign "$SIGNING_IDENTITY" "$stage/Movaro.app" 2>/dev/null ||
    die "cannot sign the update package's bundle"
  "$tools/ditto" -c -k --keepParent "$stage/Movaro.app" "$package" || die "cannot pack the update package"
  echo "$made_from $(sha256sum <"$package" | cut -d ' ' -f 1)" >"$package.from"
  rm -rf "$stage"
}

cmd_up() {
  [ $# -eq 2 ] || usage
  local root build
  root=$(root_of "$1")
  build=$(cd "$2" && pwd -P) || die "no build directory $2"
  local tools=$build/standin/macsim
  local demo=$build/tools/sandbox/movaro-demo-server
  local net=$build/tools/sandbox/movaro-sandbox-net
  local update_tool=$build/tools/update_manifest/movaro-update-tool
  for program in "$tools/macsim" "$demo" "$net" "$update_tool"; do
    [ -x "$program" ] || die "not built: $program"
  done

  mkdir -p "$root"/{home/.config,home/.cache,home/.local/share,home/.local/state,run/xdg,tmp,tls,demo,net,update}
  mkdir -p "$root"/{Applications,macsim}
  chmod 0700 "$root/run/xdg"
  # Held until up returns; the stand-ins it starts do not inherit it.
  lock_root "$root"
  if live_pid "$root/run/demo.pid" movaro-demo-server >/dev/null; then
    echo "sandbox: already running in $root"
    sed -n '/^ /p' "$root/demo/server.log"
    return 0
  fi
  # What an earlier run of this root left behind, whatever its pid files say.
  stop_demo_servers "$root"
  stop_networks "$root"
  packet_counts >"$root/run/packets.before"

  export MACSIM_ROOT=$root/macsim
  "$tools/macsim" --init >/dev/null
  "$demo" pki "$root/tls" 127.0.0.1 localhost captive.sandbox.test 198.51.100.80
  mkdir -p "$MACSIM_ROOT/identities/$SIGNING_IDENTITY"
  cp "$root"/tls/signing/*.der "$MACSIM_ROOT/identities/$SIGNING_IDENTITY/"
  if [ ! -s "$root/update/publisher.pub" ]; then
    "$update_tool" keygen "$root/update/publisher.pem" >"$root/update/publisher.pub"
  fi
  local version next_build package
  make_bundles "$root" "$build" "$tools"

  # The physical network: a namespace of its own where one can be made.
  local no_namespaces=()
  [ "${MOVARO_SANDBOX_NO_NAMESPACES:-}" = 1 ] && no_namespaces=(--no-namespaces)
  # The logs of an earlier run go first: their "ready" must not be taken for this run's.
  : >"$root/net/net.log"
  : >"$root/demo/server.log"
  "$net" --dir "$root/net" --macsim-root "$MACSIM_ROOT" --tls "$root/tls" "${no_namespaces[@]}" >"$root/net/net.log" 2>&1 9>&- &
  local net_pid=$!
  local ns=
  if wait_for_word "$root/net/net.log" "ready:" "$net_pid"; then
    echo "$net_pid" >"$root/run/net.pid"
    ns=$(sed -n 's/.*"client_namespace": "\([^"]*\)".*/\1/p' "$root/net/net.json")
  else
    kill -0 "$net_pid" 2>/dev/null && stop_networks "$root"
    local status=0
    wait "$net_pid" || status=$?
    [ "$status" -eq 3 ] || die "the stand-in network did not start: $(cat "$root/net/net.log")"
  fi
  if [ -n "$ns" ]; then
    echo "sandbox: network namespace $ns; its only link, en0, leads to a stand-in physical network"
  else
    sed -n '1p' "$root/net/net.log"
  fi

  printf '{"traffic_file": "%s"}\n' "$root/demo/traffic.json" >"$root/engine-knobs.json"
  write_env "$root" "$tools" "$ns" ""
  # A subshell that becomes the server, so that its pid is the server's.
  (
    # shellcheck disable=SC1091
    . "$root/sandbox.env"
    netns=()
    [ -n "$ns" ] && netns=(ip netns exec "$ns")
    exec "${netns[@]}" "$demo" serve --dir "$root/demo" --tls "$root/tls" --https-port "$HTTPS_PORT" \
      --first-node-port "$FIRST_NODE_PORT" --ntp-port "$NTP_PORT" \
      --outside-hosts-base "$root/net/outside-hosts-base.json" --update-package "$package" \
      --update-version "$version" --update-build "$next_build" --update-key "$root/update/publisher.pem" \
      --update-tool "$update_tool" >"$root/demo/server.log" 2>&1
  ) 9>&- &
  local demo_pid=$!
  if ! wait_for_word "$root/demo/server.log" "^ready" "$demo_pid"; then
    stop_demo_servers "$root"
    stop_networks "$root"
    die "the demo server did not start: $(cat "$root/demo/server.log")"
  fi
  echo "$demo_pid" >"$root/run/demo.pid"
  local manifest
  manifest=$(sed -n 's/.*"manifest": "\([^"]*\)".*/\1/p' "$root/demo/endpoints.json")
  write_env "$root" "$tools" "$ns" "$manifest"
  sed -n '/^ /p' "$root/demo/server.log"
}

cmd_exec() {
  [ $# -ge 1 ] || usage
  local root
  root=$(root_of "$1")
  shift
  local record=0 until_app_ends=0
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case "$1" in
      --record-display) record=1 ;;
      --until-app-ends) until_app_ends=1 ;;
      *) usage ;;
    esac
    shift
  done
  [ "${1:-}" = -- ] || usage
  shift
  [ $# -ge 1 ] || usage
  [ -s "$root/sandbox.env" ] || die "no sandbox in $root (sandbox.sh up first)"
  if [ "$record" = 1 ]; then
    printf 'export %s=%q\n' DISPLAY "${DISPLAY:-}" XAUTHORITY "${XAUTHORITY:-}" >"$root/run/display"
  fi
  if [ "$until_app_ends" != 1 ]; then
    in_sandbox "$root" "$@"
    return
  fi
  local status=0
  in_sandbox "$root" "$@" || status=$?
  # An update ends the first Movaro; its swap opens the new version, which runs on in the sandbox.
  while app_running "$root"; do sleep 1; done
  return "$status"
}

cmd_status() {
  [ $# -eq 1 ] || usage
  local root
  root=$(root_of "$1")
  live_pid "$root/run/demo.pid" movaro-demo-server >/dev/null
}

cmd_down() {
  [ $# -eq 1 ] || usage
  local root
  root=$(root_of "$1")
  lock_root "$root"
  if [ -s "$root/sandbox.env" ]; then
    (
      # shellcheck disable=SC1091
      . "$root/sandbox.env"
      in_sandbox "$root" "$MOVARO_TOOLS_DIR/launchctl" bootout "system/$HELPER_LABEL" >/dev/null 2>&1
    ) || true
  fi
  stop_demo_servers "$root"
  stop_networks "$root"
  rm -f "$root/run/display"
  if [ -s "$root/run/packets.before" ]; then
    echo "Packets on this machine's interfaces during the sandbox's run (loopback left out):"
    local name rx tx before_rx before_tx
    while read -r name rx tx; do
      read -r before_rx before_tx < <(awk -v n="$name" '$1 == n { print $2, $3 }' "$root/run/packets.before")
      echo "  $name: received +$((rx - ${before_rx:-rx})), sent +$((tx - ${before_tx:-tx}))"
    done < <(packet_counts)
    rm -f "$root/run/packets.before"
  fi
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  up) cmd_up "$@" ;;
  exec) cmd_exec "$@" ;;
  status) cmd_status "$@" ;;
  down) cmd_down "$@" ;;
  *) usage ;;
esac
