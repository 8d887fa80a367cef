#!/bin/bash
# swap.sh: replaces the installed application bundle with the one inside an update package.
#
#   swap.sh verify --zip <pkg.zip> --target <X.app> --stage <dir> [--log <file>]
#                  [--expect-build <n>] [--expect-version <v>]
#   swap.sh swap   --pid <old pid> --target <X.app> --stage <dir> [--log <file>] [--zip <pkg.zip>]
#                  [--expect-build <n>] [--expect-version <v>] [--wait-secs <s>] [--admin-prompt <text>]
#   admin-swap / admin-rollback: only as run by "swap" as root through the administrator prompt.
#
# Exit codes: 0 done; 2 usage; 10 package unusable; 11 bundle id differs; 12 signature;
# 13 build not newer or not the expected one; 14 target not a bundle; 20 nothing changed (waited in
# vain or stopped); 21 swap failed and undone; 22 prompt cancelled; 23 new version did not keep
# running, old one back; 24 rollback failed as well (the log says where the old bundle is).
#
# Everything sits in functions called from the last line: bash reads a script as it runs, and this
# file may change while a swap waits.
# shellcheck disable=SC2317  # trap handlers

export PATH=/usr/bin:/bin:/usr/sbin:/sbin
# Before any trap can write a file: every file of the script's gets this mask, never the caller's.
umask 022
PLISTBUDDY=/usr/libexec/PlistBuddy
UTF8_LOCALE=en_US.UTF-8

EX_OK=0
EX_USAGE=2
EX_INVALID=10
EX_PACKAGE=11
EX_SIGNATURE=12
EX_NOT_NEWER=13
EX_TARGET=14
EX_WAIT=20
EX_SWAP=21
EX_CANCELLED=22
EX_LAUNCH=23
EX_ROLLBACK=24

QUARANTINE=com.apple.quarantine
DEFAULT_PROMPT="Movaro 沐岚 需要管理员权限来完成更新。"
LAUNCH_TRIES=60
LAUNCH_SETTLE_SECS=3

MODE="?"
LOG=""
ECHO_STDERR=0
ADMIN_RUN=0
SELF=""
SELF_TEXT=""
RESULT_ARMED=0
EXIT_CODE=0

ZIP="" TARGET="" STAGE="" PID="" WAIT_SECS=60 EXPECT_BUILD="" EXPECT_VERSION=""
PROMPT="$DEFAULT_PROMPT" SRC="" OWNER="" USER_IDS="" BACKUP=""
NEW_APP="" NEW_EXEC_NAME="" NEW_EXEC="" NEW_BUILD="" MOVE_MARK="" COPIES_AT_MOVE=""
# Where the system keeps process starts in clock ticks since boot (a /proc file system), marks are
# those ticks; elsewhere they are whole seconds from ps, which some systems give up to one early.
PROC=/proc
# The new version's word that it started ("<build> <pid>", then " quit" once it ended normally),
# left in the stage by its first step after an upgrade.
WORD_FILE=""
# A start as ps -o lstart prints it in the C locale: "Wed Dec 16 08:10:59 2026".
START_RE='^ *([0-9]+) +[A-Z][a-z]+ +([A-Z][a-z]+) +([0-9]+) +([0-9]+):([0-9]+):([0-9]+) +([0-9]+) *$'
MONTHS=JanFebMarAprMayJunJulAugSepOctNovDec

log() {
  local line
  line="$(date '+%Y-%m-%d %H:%M:%S') [$MODE $$] $*"
  if [ "$ADMIN_RUN" = 1 ]; then
    # Root writes nothing in the user's folders: the user-level run logs these lines.
    printf 'LOG:%s\n' "$line"
  elif [ -n "$LOG" ]; then
    printf '%s\n' "$line" >>"$LOG" 2>/dev/null
  fi
  if [ "$ECHO_STDERR" = 1 ]; then printf '%s\n' "$*" >&2; fi
}

usage_exit() {
  printf '%s\n' "用法:swap.sh verify|swap --target <.app> --stage <目录> --log <文件> …(见文件头)" >&2
  exit "$EX_USAGE"
}

arg_error() {
  printf '%s\n' "$*" >&2
  exit "$EX_USAGE"
}

is_number() { [[ "$1" =~ ^[0-9]+$ ]]; }

parse_args() {
  while [ $# -gt 0 ]; do
    local opt=$1
    case "$opt" in
      --zip | --target | --stage | --log | --pid | --wait-secs | --expect-build | --expect-version | \
        --admin-prompt | --src | --owner | --user | --backup) ;;
      *) arg_error "不认识的参数:$opt" ;;
    esac
    [ $# -ge 2 ] || arg_error "$opt 缺参数值"
    local val=$2
    shift 2
    case "$opt" in
      --zip) ZIP=$val ;;
      --target) TARGET=${val%/} ;;
      --stage) STAGE=${val%/} ;;
      --log) LOG=$val ;;
      --pid) PID=$val ;;
      --wait-secs) WAIT_SECS=$val ;;
      --expect-build) EXPECT_BUILD=$val ;;
      --expect-version) EXPECT_VERSION=$val ;;
      --admin-prompt) PROMPT=$val ;;
      --src) SRC=${val%/} ;;
      --owner) OWNER=$val ;;
      --user) USER_IDS=$val ;;
      --backup) BACKUP=${val%/} ;;
    esac
  done
}

check_paths() {
  if [ -z "$TARGET" ] || [ -z "$STAGE" ]; then usage_exit; fi
  [[ "$TARGET" == /* && "$TARGET" == *.app && "$TARGET" != /.app ]] ||
    arg_error "--target 要给 .app 的绝对路径:$TARGET"
  # At least two levels, so that a slip cannot point the stage at / or a top folder.
  [[ "$STAGE" =~ ^/[^/]+/.+ ]] || arg_error "--stage 要给绝对路径:$STAGE"
  is_number "$WAIT_SECS" || arg_error "--wait-secs 要给秒数"
}

rotate_log() {
  [ -n "$LOG" ] && [ -f "$LOG" ] || return 0
  local size
  size=$(wc -c <"$LOG" 2>/dev/null) || return 0
  size=${size//[[:space:]]/}
  if is_number "$size" && [ "$size" -gt 1048576 ]; then mv -f "$LOG" "$LOG.1" 2>/dev/null; fi
  return 0
}

exists() { [ -e "$1" ] || [ -L "$1" ]; }

plist_get() { "$PLISTBUDDY" -c "Print :$2" "$1" 2>/dev/null; }

# 0 when $1 is newer than $2, 1 when not, 2 when not comparable.
compare_builds() {
  is_number "$1" && is_number "$2" || return 2
  local a=$((10#$1)) b=$((10#$2))
  [ "$a" -gt "$b" ] && return 0
  return 1
}

find_bundle() {
  local dir=$1 found="" count=0 entry name
  for entry in "$dir"/*.app; do
    name=${entry##*/}
    if [ ! -d "$entry" ] || [ -L "$entry" ]; then continue; fi
    [[ "$name" == .* ]] && continue
    found=$entry
    count=$((count + 1))
  done
  [ "$count" -eq 1 ] || return 1
  printf '%s\n' "$found"
}

# A bundle that can be started: Info.plist and its executable present.
is_bundle() {
  local app=$1 exe
  [ -d "$app" ] && [ ! -L "$app" ] && [ -f "$app/Contents/Info.plist" ] || return 1
  exe=$(plist_get "$app/Contents/Info.plist" CFBundleExecutable) || return 1
  [ -n "$exe" ] && [ -f "$app/Contents/MacOS/$exe" ] && [ -x "$app/Contents/MacOS/$exe" ]
}

wait_for_exit() {
  local pid=$1 secs=$2 i=0
  is_number "$pid" && [ "$pid" -ne 0 ] || return 0
  while [ "$i" -lt $((secs * 2)) ]; do
    process_alive "$pid" || return 0
    sleep 0.5
    i=$((i + 1))
  done
  ! process_alive "$pid"
}

process_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  state=${state//[[:space:]]/}
  [ -n "$state" ] && [[ "$state" != Z* ]]
}

needs_admin() {
  local dir=${TARGET%/*} found
  [ -w "$dir" ] || return 0
  # A search that fails may have missed another user's files.
  found=$(
    set -o pipefail
    find "$TARGET" ! -user "$(id -u)" -print 2>/dev/null | head -n 1
  ) || return 0
  [ -n "$found" ]
}

# Leaf certificate digest of a bundle: prints the digest, or "ad-hoc"; fails when unsigned.
leaf_cert() {
  local app=$1 prefix=$2 first
  rm -f "$prefix"[0-9]* 2>/dev/null
  codesign -d --extract-certificates="$prefix" "$app" >/dev/null 2>&1 || return 1
  first="${prefix}0"
  if [ ! -s "$first" ]; then
    printf 'ad-hoc\n'
    return 0
  fi
  shasum -a 256 "$first" | cut -d ' ' -f 1
}

authority_of() {
  codesign -dvv "$1" 2>&1 | grep '^Authority=' | head -n 1 | cut -d = -f 2-
}

# Processes whose command line is the executable's path, alone or followed by a blank: a process
# that merely names the path among its arguments is not the new version.
pids_of_exec() {
  local exe=$1 listing pid cmd
  # Only lines naming the path can match; the loop below reads its input a byte at a time, which
  # for the whole process list costs more than the search itself.
  # shellcheck disable=SC2009
  listing=$(LC_ALL=$UTF8_LOCALE ps -A -ww -o pid= -o command= 2>/dev/null | LC_ALL=C grep -a -F -e "$exe") ||
    return 0
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    pid=${line%%[[:space:]]*}
    cmd=${line#"$pid"}
    cmd=${cmd#[[:space:]]}
    if [ "$cmd" = "$exe" ] || [[ "$cmd" == "$exe "* ]]; then printf '%s\n' "$pid"; fi
  done <<<"$listing"
}

# Seconds since 1970 of a date in UTC.
epoch_of() {
  local y=$1 m=$2 d=$3 hh=$4 mm=$5 ss=$6 era yoe doy
  y=$((y - (m <= 2)))
  era=$((y / 400))
  yoe=$((y - era * 400))
  doy=$(((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1))
  printf '%s\n' "$(((era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468) * 86400 + hh * 3600 + mm * 60 + ss))"
}

# Whether starts can be read in clock ticks: a /proc of this kind for this very process.
ticks_kept() { [ -r "$PROC/self/stat" ] && [ -r "$PROC/uptime" ]; }

# The start of process $1 in clock ticks since boot (the 22nd field of its stat line, counted after
# the command name, which may hold blanks and parentheses).
start_ticks() {
  local line fields
  line=$(cat "$PROC/$1/stat" 2>/dev/null) || return 1
  line=${line##*) }
  read -r -a fields <<<"$line"
  is_number "${fields[19]:-}" || return 1
  printf '%s\n' "${fields[19]}"
}

# Now, in the unit of the starts: clock ticks since boot, or seconds since 1970.
mark_now() {
  if ticks_kept; then
    local up hz
    read -r up _ <"$PROC/uptime" || return 1
    hz=$(getconf CLK_TCK 2>/dev/null)
    is_number "$hz" || hz=100
    [[ "$up" =~ ^([0-9]+)\.([0-9]{2}) ]] || return 1
    printf '%s\n' "$(((10#${BASH_REMATCH[1]} * 100 + 10#${BASH_REMATCH[2]}) * hz / 100))"
  else
    date +%s 2>/dev/null
  fi
}

# "pid start" for each of the given processes still there: its start in the unit of mark_now, or
# "?" where the system gives a start this script cannot read.
start_stamps() {
  [ $# -gt 0 ] || return 0
  local args=() pid line month ticks
  if ticks_kept; then
    for pid in "$@"; do
      if ticks=$(start_ticks "$pid"); then
        printf '%s %s\n' "$pid" "$ticks"
      elif [ -e "$PROC/$pid" ]; then
        printf '%s ?\n' "$pid"
      fi
    done
    return 0
  fi
  for pid in "$@"; do args+=(-p "$pid"); done
  while IFS= read -r line; do
    if [[ "$line" =~ $START_RE ]]; then
      month=${MONTHS%%"${BASH_REMATCH[2]}"*}
      if [ "${#BASH_REMATCH[2]}" -eq 3 ] && [ "${#month}" -lt "${#MONTHS}" ]; then
        printf '%s %s\n' "${BASH_REMATCH[1]}" "$(epoch_of "$((10#${BASH_REMATCH[7]}))" "$((${#month} / 3 + 1))" \
          "$((10#${BASH_REMATCH[3]}))" "$((10#${BASH_REMATCH[4]}))" "$((10#${BASH_REMATCH[5]}))" \
          "$((10#${BASH_REMATCH[6]}))")"
        continue
      fi
    fi
    [[ "$line" =~ ^\ *([0-9]+) ]] && printf '%s ?\n' "${BASH_REMATCH[1]}"
  done < <(LC_ALL='' LC_TIME=C TZ=UTC0 ps -o pid= -o lstart= "${args[@]}" 2>/dev/null)
}

# Taken right after the new bundle took the old one's path: the time, and the copies of the
# executable $1 then running with their starts ("pid@stamp"). A process of that path started later
# runs the new bundle; one started before, even between the old application's end and the move,
# runs the old one.
mark_move() {
  local pids
  MOVE_MARK=$(mark_now)
  is_number "$MOVE_MARK" || MOVE_MARK=""
  pids=$(pids_of_exec "$1" | tr '\n' ' ')
  COPIES_AT_MOVE=""
  # shellcheck disable=SC2086
  [ -n "${pids// /}" ] && COPIES_AT_MOVE=$(start_stamps $pids | tr ' \n' '@ ')
  COPIES_AT_MOVE=${COPIES_AT_MOVE% }
  return 0
}

# The new version is the process that gave its word, and any process of the new executable started
# after the move, by `open` or by the user (a link, the Dock): judged by its start, so that neither a
# copy already running nor a pid taken over by a later process is mistaken. Where starts are whole
# seconds, around the mark the copies seen at it are the old ones; without a start to read, only
# they are.
is_new_copy() {
  local pid=$1 stamp=$2
  [ "$pid" = "$(word_pid)" ] && return 0
  [[ " $COPIES_AT_MOVE " == *" $pid@$stamp "* ]] && return 1
  is_number "$stamp" && [ -n "$MOVE_MARK" ] || return 0
  if ticks_kept; then
    [ "$stamp" -ge "$MOVE_MARK" ]
  else
    [ "$stamp" -ge $((MOVE_MARK - 1)) ]
  fi
}

# The word of the new version: "<pid>" when it said it started, "<pid> quit" once it also ended
# normally; nothing without a word of this very build.
read_word() {
  local build="" pid="" state=""
  [ -n "$WORD_FILE" ] && [ -f "$WORD_FILE" ] && [ ! -L "$WORD_FILE" ] || return 1
  read -r build pid state <"$WORD_FILE" 2>/dev/null
  [ -n "$NEW_BUILD" ] && [ "$build" = "$NEW_BUILD" ] && is_number "$pid" || return 1
  if [ "$state" = quit ]; then printf '%s quit\n' "$pid"; else printf '%s\n' "$pid"; fi
}

word_given() { read_word >/dev/null; }

word_pid() {
  local word
  word=$(read_word) || return 0
  printf '%s\n' "${word%% *}"
}

ended_normally() { [[ "$(read_word)" == *" quit" ]]; }

# Processes of the new executable that are ("new") or are not ("old") the new version.
copies_of_exec() {
  local want=$1 pids pid stamp
  pids=$(pids_of_exec "$NEW_EXEC" | tr '\n' ' ')
  [ -n "${pids// /}" ] || return 0
  # shellcheck disable=SC2086
  while read -r pid stamp; do
    [ -n "$pid" ] || continue
    if is_new_copy "$pid" "$stamp"; then
      [ "$want" = new ] && printf '%s\n' "$pid"
    else
      [ "$want" = old ] && printf '%s\n' "$pid"
    fi
  done < <(start_stamps $pids)
}

new_version_pids() { copies_of_exec new; }

new_version_running() { [ -n "$(new_version_pids)" ]; }

end_new_version() {
  local pids
  pids=$(new_version_pids | tr '\n' ' ')
  [ -n "${pids// /}" ] || return 0
  log "结束新版进程:$pids"
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null
  sleep 2
  pids=$(new_version_pids | tr '\n' ' ')
  # shellcheck disable=SC2086
  [ -n "${pids// /}" ] && kill -9 $pids 2>/dev/null
  return 0
}

clean_stage() {
  [ -n "$STAGE" ] && [ -d "$STAGE" ] && [ ! -L "$STAGE" ] || return 0
  rm -rf "$STAGE/new" "$STAGE/certs" "$STAGE/backup-path" "$STAGE/swap.sh" "$STAGE/started"
  rmdir "$STAGE" 2>/dev/null
  return 0
}

# Called once the stage is clean: a version opened while the staged script is still there takes the
# install for one still under way.
reopen_old() {
  if open "$TARGET" >/dev/null 2>&1; then
    log "已重新打开旧版"
  else
    log "✗ 旧版也没能重新打开:$TARGET"
  fi
}

prepare_stage() {
  if [ ! -f "$ZIP" ]; then
    log "✗ 安装包不在:$ZIP"
    return "$EX_INVALID"
  fi
  rm -rf "$STAGE/new" "$STAGE/certs"
  if ! mkdir -p "$STAGE/new" "$STAGE/certs"; then
    log "✗ 建不了暂存目录:$STAGE"
    return "$EX_INVALID"
  fi
  if ! ditto -x -k "$ZIP" "$STAGE/new" >/dev/null 2>&1; then
    log "✗ 解压失败(不是 zip 或已损坏):$ZIP"
    return "$EX_INVALID"
  fi
  log "已解到 $STAGE/new"
  return 0
}

verify_staged() {
  local app
  if ! app=$(find_bundle "$STAGE/new"); then
    log "✗ 解开的包里不是恰好一个 .app"
    return "$EX_INVALID"
  fi
  NEW_APP=$app
  local new_plist="$app/Contents/Info.plist" old_plist="$TARGET/Contents/Info.plist"
  if [ ! -f "$new_plist" ]; then
    log "✗ 新包没有 Info.plist:$app"
    return "$EX_INVALID"
  fi
  local old_id new_id
  old_id=$(plist_get "$old_plist" CFBundleIdentifier)
  if [ -z "$old_id" ]; then
    log "✗ 读不出旧包的 Bundle ID:$old_plist"
    return "$EX_TARGET"
  fi
  new_id=$(plist_get "$new_plist" CFBundleIdentifier)
  if [ "$new_id" != "$old_id" ]; then
    log "✗ Bundle ID 不同:新包「$new_id」、旧包「$old_id」"
    return "$EX_PACKAGE"
  fi
  NEW_EXEC_NAME=$(plist_get "$new_plist" CFBundleExecutable)
  if [ -z "$NEW_EXEC_NAME" ] || [ ! -f "$app/Contents/MacOS/$NEW_EXEC_NAME" ] ||
    [ ! -x "$app/Contents/MacOS/$NEW_EXEC_NAME" ]; then
    log "✗ 新包没有可执行文件:Contents/MacOS/$NEW_EXEC_NAME"
    return "$EX_INVALID"
  fi
  NEW_EXEC="$TARGET/Contents/MacOS/$NEW_EXEC_NAME"
  local new_build old_build new_version
  new_build=$(plist_get "$new_plist" CFBundleVersion)
  old_build=$(plist_get "$old_plist" CFBundleVersion)
  new_version=$(plist_get "$new_plist" CFBundleShortVersionString)
  NEW_BUILD=$new_build
  log "新包 $new_id $new_version ($new_build),旧包构建号 $old_build"
  if [ -n "$EXPECT_BUILD" ] && [ "$EXPECT_BUILD" != "$new_build" ]; then
    log "✗ 新包构建号 $new_build 与版本文件写的 $EXPECT_BUILD 对不上"
    return "$EX_NOT_NEWER"
  fi
  compare_builds "$new_build" "$old_build"
  case $? in
    0) ;;
    1)
      log "✗ 新包构建号 $new_build 不比旧包 $old_build 大"
      return "$EX_NOT_NEWER"
      ;;
    *) log "⚠️ 构建号不是纯数字(新 $new_build / 旧 $old_build),不比大小" ;;
  esac
  if [ -n "$EXPECT_VERSION" ] && [ "$EXPECT_VERSION" != "$new_version" ]; then
    log "⚠️ 新包版本名 $new_version 与版本文件写的 $EXPECT_VERSION 不同(只记录)"
  fi
  local out
  if ! out=$(codesign --verify --deep --strict "$app" 2>&1); then
    log "✗ 新包签名校验没过:$out"
    return "$EX_SIGNATURE"
  fi
  compare_certs "$TARGET" "$app" "$STAGE/certs"
}

# Same leaf certificate on both bundles; certificates go into the folder $3.
compare_certs() {
  local old_app=$1 new_app=$2 dir=$3 old_cert new_cert
  if ! old_cert=$(leaf_cert "$old_app" "$dir/old_"); then
    log "✗ 旧包没有签名,没有证书可比"
    return "$EX_SIGNATURE"
  fi
  if ! new_cert=$(leaf_cert "$new_app" "$dir/new_"); then
    log "✗ 读不出新包的签名"
    return "$EX_SIGNATURE"
  fi
  if [ "$old_cert" = ad-hoc ] || [ "$new_cert" = ad-hoc ]; then
    log "✗ 没有证书可比(旧包「$old_cert」、新包「$new_cert」)"
    return "$EX_SIGNATURE"
  fi
  if [ "$old_cert" != "$new_cert" ]; then
    log "✗ 签名证书与旧包不同:新包「$(authority_of "$new_app")」$new_cert、旧包「$(authority_of "$old_app")」$old_cert"
    return "$EX_SIGNATURE"
  fi
  log "签名证书与旧包相同:$(authority_of "$new_app")"
  log "✓ 新包校验通过:$new_app"
  return 0
}

hidden_name() { printf '%s/.%s.movaro-%s-%s' "${TARGET%/*}" "${TARGET##*/}" "$1" "$$"; }

# Moves $1 to $2 only when nothing stands at $2: mv would otherwise land inside a folder there.
move_free() {
  exists "$2" && return 1
  mv "$1" "$2"
}

give_owner() { chown -R -h -P "$1" "$2"; }

# Root's second look at the new bundle once the user can no longer change it: the installed
# bundle's id, a strict signature check and the installed bundle's leaf certificate.
recheck_as_root() {
  local app=$1 id_old id_new dir rc
  id_old=$(plist_get "$TARGET/Contents/Info.plist" CFBundleIdentifier)
  id_new=$(plist_get "$app/Contents/Info.plist" CFBundleIdentifier)
  if [ -z "$id_old" ] || [ "$id_new" != "$id_old" ]; then
    log "✗ Bundle ID 不同:新包「$id_new」、旧包「$id_old」"
    return 1
  fi
  if ! codesign --verify --deep --strict "$app" >/dev/null 2>&1; then
    log "✗ 新包签名校验没过:$app"
    return 1
  fi
  dir=$(mktemp -d) || return 1
  compare_certs "$TARGET" "$app" "$dir" >/dev/null
  rc=$?
  rm -rf "$dir"
  [ "$rc" -eq 0 ] || log "✗ 签名证书与旧包不同"
  return "$rc"
}

# Moves the new bundle $1 into place; the old one ends up at $BACKUP beside the target.
move_bundles() {
  local src=$1 owner=$2 dir=${TARGET%/*} tmp
  tmp=$(hidden_name new)
  BACKUP=$(hidden_name old)
  if exists "$tmp" || exists "$BACKUP"; then
    log "✗ 临时名被占用:$tmp / $BACKUP"
    return 1
  fi
  if ! mv "$src" "$tmp"; then
    log "✗ ① 新包挪不进 $dir"
    rm -rf "$tmp"
    return 1
  fi
  if [ -n "$owner" ] && ! give_owner "$owner" "$tmp"; then
    log "✗ ① 改不了新包的属主($owner)"
    rm -rf "$tmp"
    return 1
  fi
  if [ "$ADMIN_RUN" = 1 ] && ! recheck_as_root "$tmp"; then
    rm -rf "$tmp"
    return 1
  fi
  if ! move_free "$TARGET" "$BACKUP"; then
    log "✗ ② 旧包挪不开:$TARGET"
    rm -rf "$tmp"
    return 1
  fi
  if ! move_free "$tmp" "$TARGET"; then
    log "✗ ③ 新包放不进原路径,复原"
    move_free "$BACKUP" "$TARGET"
    rm -rf "$tmp"
    return 1
  fi
  mark_move "$TARGET/Contents/MacOS/$(plist_get "$TARGET/Contents/Info.plist" CFBundleExecutable)"
  log "已换包:旧包暂存在 $BACKUP"
  if xattr -r -l "$TARGET" 2>/dev/null | grep -q "$QUARANTINE"; then
    log "新包带 $QUARANTINE,去掉"
    xattr -r -d "$QUARANTINE" "$TARGET" >/dev/null 2>&1
    if xattr -r -l "$TARGET" 2>/dev/null | grep -q "$QUARANTINE"; then
      log "✗ ④ 隔离标记去不掉,复原"
      restore_backup "$TARGET" "$BACKUP"
      return 1
    fi
  else
    log "新包没有隔离标记"
  fi
  return 0
}

restore_backup() {
  local target=$1 backup=$2 bad
  bad=$(hidden_name bad)
  # Only a startable bundle replaces what stands at the target: else both stay where they are.
  if ! is_bundle "$backup"; then
    log "✗ 找不到旧包:$backup"
    return 1
  fi
  if exists "$bad"; then
    log "✗ 挪不开新包:$target"
    return 1
  fi
  if exists "$target" && ! move_free "$target" "$bad"; then
    log "✗ 挪不开新包:$target"
    return 1
  fi
  if ! move_free "$backup" "$target"; then
    log "✗ 旧包挪不回去:$backup → $target"
    exists "$bad" && move_free "$bad" "$target"
    return 1
  fi
  rm -rf "$bad"
  log "已把旧包挪回 $target"
  return 0
}

write_result() {
  [ "$RESULT_ARMED" = 1 ] && [ -n "$LOG" ] || return 0
  local dir=${LOG%/*} tmp
  [ "$dir" = "$LOG" ] && dir=.
  mkdir -p "$dir" 2>/dev/null
  tmp="$dir/.update-swap.result.$$"
  printf '%s %s\n' "$EXIT_CODE" "$(date +%s)" >"$tmp" 2>/dev/null && mv -f "$tmp" "$dir/update-swap.result"
}

finish() {
  EXIT_CODE=$1
  exit "$1"
}

on_exit() {
  local rc=$?
  [ "$EXIT_CODE" = 0 ] && EXIT_CODE=$rc
  write_result
}

stopped_before_swap() {
  log "换包前被叫停,什么都没动"
  clean_stage
  finish "$EX_WAIT"
}

shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

applescript_string() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  printf '"%s"' "$s"
}

# Runs this script's text (read when the run began) as root in mode $1; root never runs the file.
run_as_root() {
  local cmd arg
  cmd="/bin/bash -c $(shell_quote "$SELF_TEXT") $(shell_quote "$SELF")"
  for arg in "$@"; do cmd+=" $(shell_quote "$arg")"; done
  local script
  script="do shell script $(applescript_string "$cmd") with prompt $(applescript_string "$PROMPT") with administrator privileges without altering line endings"
  ADMIN_OUT=$(osascript -e "$script" 2>&1)
  ADMIN_RC=$?
  ADMIN_TEXT=""
  ADMIN_BACKUP=""
  ADMIN_MOVE=""
  local line code=""
  while IFS= read -r line; do
    case "$line" in
      LOG:*) [ -n "$LOG" ] && printf '%s\n' "${line#LOG:}" >>"$LOG" 2>/dev/null ;;
      BACKUP:*) ADMIN_BACKUP=${line#BACKUP:} ;;
      MOVE:*) ADMIN_MOVE=${line#MOVE:} ;;
      EXIT:*) code=${line#EXIT:} ;;
      *) ADMIN_TEXT+="$line " ;;
    esac
  done <<<"${ADMIN_OUT//$'\r'/$'\n'}"
  if [ "$ADMIN_RC" -eq 0 ]; then
    is_number "$code" && ADMIN_RC=$code || ADMIN_RC=$EX_SWAP
  fi
  return "$ADMIN_RC"
}

# The new version is judged by its word as well as by its processes: one that said it started and
# then ended normally (the user quit it at once) is installed; one that never said so is watched
# while any process of it runs, whoever started them, and fails once none is left.
launch_check() {
  local old
  old=$(copies_of_exec old | tr '\n' ' ')
  old=${old% }
  [ -n "$old" ] && log "⚠️ 打开前已有进程在跑这个程序,不算新版:$old"
  if ! open "$TARGET" >/dev/null 2>&1; then
    log "✗ open 新版失败"
    return 1
  fi
  local i=0
  while ! word_given && ! new_version_running; do
    i=$((i + 1))
    if [ "$i" -ge "$LAUNCH_TRIES" ]; then
      log "✗ 打开后一直没看到新版的进程"
      return 1
    fi
    sleep 0.5
  done
  sleep "$LAUNCH_SETTLE_SECS"
  i=0
  while ! word_given && new_version_running && [ "$i" -lt "$LAUNCH_TRIES" ]; do
    sleep 0.5
    i=$((i + 1))
  done
  local pids word
  pids=$(new_version_pids | tr '\n' ' ')
  pids=${pids% }
  if word=$(read_word); then
    log "新版已报到:构建 $NEW_BUILD,进程 ${word%% *}"
    if [ -n "$pids" ]; then
      log "新版进程:$pids"
      return 0
    fi
    if ended_normally; then
      log "新版报到后已正常退出"
      return 0
    fi
  elif [ -n "$pids" ]; then
    log "新版进程:$pids"
    return 0
  fi
  log "✗ 新版打开后 $LAUNCH_SETTLE_SECS 秒内就退出了"
  return 1
}

mode_verify() {
  ECHO_STDERR=1
  [ -n "$ZIP" ] || usage_exit
  rotate_log
  log "==== 校验:$ZIP → $TARGET"
  if [ ! -f "$TARGET/Contents/Info.plist" ]; then
    log "✗ 目标不是一个 .app:$TARGET"
    exit "$EX_TARGET"
  fi
  local rc
  prepare_stage
  rc=$?
  if [ "$rc" -eq 0 ]; then
    verify_staged
    rc=$?
  fi
  [ "$rc" -eq 0 ] || rm -rf "$STAGE/new" "$STAGE/certs"
  exit "$rc"
}

mode_swap() {
  is_number "$PID" || arg_error "--pid 要给旧 App 的进程号"
  rotate_log
  log "==== 换包开始:目标 $TARGET,旧进程 $PID,暂存 $STAGE"
  trap stopped_before_swap TERM INT HUP

  local rc=0
  if [ -n "$ZIP" ]; then
    prepare_stage
    rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    verify_staged
    rc=$?
  fi

  if ! wait_for_exit "$PID" "$WAIT_SECS"; then
    log "✗ 旧 App(pid $PID)$WAIT_SECS 秒还没退出:什么都没动"
    clean_stage
    finish "$EX_WAIT"
  fi
  trap '' TERM INT HUP
  log "旧 App 已退出"
  # Only a word given after this point counts: one left by an earlier run is no word of this one.
  WORD_FILE="$STAGE/started"
  rm -f "$WORD_FILE"

  if [ "$rc" -ne 0 ]; then
    log "✗ 新包没通过校验(退出码 $rc),重新打开旧版"
    clean_stage
    reopen_old
    finish "$rc"
  fi

  local owner me as_root=0
  owner=$(stat -f '%u:%g' "$TARGET" 2>/dev/null)
  me="$(id -u):$(id -g)"
  if needs_admin; then
    as_root=1
    log "目标所在目录不可写或旧包里有别的用户的文件($owner)→「挪旧放新去标记」以管理员身份跑(弹一次密码框)"
    # Root takes the mark at its move; this one stands in should its answer lack it.
    mark_move "$NEW_EXEC"
    if ! run_as_root admin-swap --src "$NEW_APP" --target "$TARGET" --stage "$STAGE" --owner "$owner" \
      --user "$me" --log "$LOG"; then
      local code=$EX_SWAP
      if [[ "$ADMIN_OUT" == *-128* ]]; then
        log "用户取消了管理员密码框:$ADMIN_TEXT"
        code=$EX_CANCELLED
      else
        log "✗ 管理员那段失败($ADMIN_RC):$ADMIN_TEXT"
      fi
      clean_stage
      reopen_old
      finish "$code"
    fi
    BACKUP=$ADMIN_BACKUP
    if [ -n "$ADMIN_MOVE" ]; then
      MOVE_MARK=${ADMIN_MOVE%% *}
      COPIES_AT_MOVE=${ADMIN_MOVE#* }
      is_number "$MOVE_MARK" || MOVE_MARK=""
    fi
    printf '%s\n' "$BACKUP" >"$STAGE/backup-path" 2>/dev/null
  elif ! move_bundles "$NEW_APP" ""; then
    clean_stage
    reopen_old
    finish "$EX_SWAP"
  fi

  if launch_check; then
    log "✓ 新版已打开、在跑"
    rm -rf "$BACKUP" 2>/dev/null || log "⚠️ 旧包没删干净:$BACKUP"
    exists "$BACKUP" && log "⚠️ 旧包没删干净:$BACKUP"
    clean_stage
    log "==== 换包完成"
    finish "$EX_OK"
  fi

  log "✗ 新版没起来,回滚"
  end_new_version
  local rolled=0
  if [ "$as_root" = 1 ]; then
    if run_as_root admin-rollback --target "$TARGET" --backup "$BACKUP" --owner "$owner" --stage "$STAGE" \
      --log "$LOG"; then
      rolled=1
    else
      log "✗ 管理员回滚失败($ADMIN_RC):$ADMIN_TEXT"
    fi
  elif restore_backup "$TARGET" "$BACKUP"; then
    rolled=1
  fi
  if [ "$rolled" != 1 ]; then
    log "✗✗ 回滚失败:旧包在 $BACKUP,目标 $TARGET"
    finish "$EX_ROLLBACK"
  fi
  clean_stage
  reopen_old
  finish "$EX_LAUNCH"
}

admin_exit() {
  printf 'EXIT:%s\n' "$1"
  exit 0
}

# The stage takes the old bundle only when it is a real folder of the invoking user.
stage_is_users() {
  [ -d "$STAGE" ] && [ ! -L "$STAGE" ] && [ "$(stat -f '%u' "$STAGE" 2>/dev/null)" = "${USER_IDS%%:*}" ]
}

mode_admin_swap() {
  ADMIN_RUN=1
  if [ -z "$SRC" ] || [ -z "$USER_IDS" ]; then usage_exit; fi
  log "以 uid $(id -u) 跑「挪旧放新去标记」"
  local installed
  installed=$(stat -f '%u:%g' "$TARGET" 2>/dev/null)
  if [ -z "$installed" ] || { [ -n "$OWNER" ] && [ "$OWNER" != "$installed" ]; }; then
    log "✗ 属主与已装的 App 不符:$OWNER / $installed"
    admin_exit "$EX_SWAP"
  fi
  move_bundles "$SRC" "$installed" || admin_exit "$EX_SWAP"
  if stage_is_users; then
    local dest="$STAGE/old.app"
    exists "$dest" && dest="$STAGE/old-$$.app"
    if move_free "$BACKUP" "$dest"; then
      BACKUP=$dest
      give_owner "$USER_IDS" "$BACKUP" || log "⚠️ 改不了旧包的属主,之后可能删不掉:$BACKUP"
    else
      log "⚠️ 旧包挪不进暂存目录,留在 $BACKUP"
    fi
  else
    log "⚠️ 旧包挪不进暂存目录,留在 $BACKUP"
  fi
  printf 'MOVE:%s %s\n' "$MOVE_MARK" "$COPIES_AT_MOVE"
  printf 'BACKUP:%s\n' "$BACKUP"
  admin_exit "$EX_OK"
}

mode_admin_rollback() {
  ADMIN_RUN=1
  [ -n "$BACKUP" ] || usage_exit
  log "以 uid $(id -u) 回滚"
  # Only the old version of this very application goes back in place.
  local id_t id_b dir rc=0
  id_t=$(plist_get "$TARGET/Contents/Info.plist" CFBundleIdentifier)
  id_b=$(plist_get "$BACKUP/Contents/Info.plist" CFBundleIdentifier)
  if [ -z "$id_t" ] || [ "$id_t" != "$id_b" ]; then
    log "✗ 旧包的 Bundle ID 不对:「$id_b」"
    admin_exit "$EX_ROLLBACK"
  fi
  dir=$(mktemp -d) || admin_exit "$EX_ROLLBACK"
  compare_certs "$TARGET" "$BACKUP" "$dir" >/dev/null || rc=1
  rm -rf "$dir"
  if [ "$rc" -ne 0 ]; then
    log "✗ 旧包的签名证书不对:$BACKUP"
    admin_exit "$EX_ROLLBACK"
  fi
  local installed
  installed=$(stat -f '%u:%g' "$TARGET" 2>/dev/null)
  restore_backup "$TARGET" "$BACKUP" || admin_exit "$EX_ROLLBACK"
  [ -n "$installed" ] && give_owner "$installed" "$TARGET"
  admin_exit "$EX_OK"
}

# LOG from the arguments, read in pairs as parse_args reads them, before they are checked.
take_log_argument() {
  while [ $# -ge 2 ]; do
    [ "$1" = --log ] && LOG=$2
    shift 2
  done
}

main() {
  case "$0" in
    /*) SELF=$0 ;;
    *) SELF="$PWD/$0" ;;
  esac
  MODE=${1:-}
  [ $# -gt 0 ] && shift
  if [ "$MODE" = swap ]; then
    # The result file is written however a swap ends, a usage error or an early signal included.
    RESULT_ARMED=1
    trap on_exit EXIT
    # Stopped before anything changed: a swap that has not begun yet ends as one.
    trap 'EXIT_CODE=$EX_WAIT; exit "$EX_WAIT"' TERM INT HUP
    take_log_argument "$@"
  fi
  case "$MODE" in
    verify | swap)
      # The text this run started from; root runs this text, never the file.
      SELF_TEXT=$(cat -- "$SELF" 2>/dev/null)
      ;;
    admin-swap | admin-rollback) ;;
    *)
      MODE="?"
      usage_exit
      ;;
  esac
  parse_args "$@"
  check_paths
  if [ -n "$LOG" ] && { [ "$MODE" = verify ] || [ "$MODE" = swap ]; }; then
    mkdir -p "${LOG%/*}" 2>/dev/null
    [ -e "$LOG" ] || : >>"$LOG" 2>/dev/null
  fi
  case "$MODE" in
    verify) mode_verify ;;
    swap) mode_swap ;;
    admin-swap) mode_admin_swap ;;
    admin-rollback) mode_admin_rollback ;;
  esac
}

main "$@"; exit $?
