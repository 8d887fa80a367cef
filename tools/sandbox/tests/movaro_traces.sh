#!/usr/bin/env bash
# What is named for Movaro outside a sandbox root, one line per entry with its type and time of
# change, sorted:
#   movaro_traces.sh ROOT TMP HOME ETC
# Looks at the top of TMP (ROOT, which lies there, left out), the whole of HOME (its compiler cache
# left out) and the whole of ETC. The names: Movaro, its helper and engine (movaro-…) and its bundle
# id (com.movaro.…). Test programs keep their scratch folders under names of their own (movaro_…),
# and other programs may change anything else meanwhile.
set -uo pipefail

root=${1:?usage: movaro_traces.sh ROOT TMP HOME ETC}
tmp=${2:?usage: movaro_traces.sh ROOT TMP HOME ETC}
home=${3:?usage: movaro_traces.sh ROOT TMP HOME ETC}
etc=${4:?usage: movaro_traces.sh ROOT TMP HOME ETC}

names=(\( -iname movaro -o -iname 'movaro.*' -o -iname 'movaro-*' -o -iname '.movaro*' -o -iname '*com.movaro*' \))
stamp='%p %y %TY-%Tm-%Td %TH:%TM:%TS\n'
{
  find "$tmp" -mindepth 1 -maxdepth 1 ! -path "$root" "${names[@]}" -printf "$stamp"
  find "$home" -path "$home/.cache/ccache" -prune -o "${names[@]}" -printf "$stamp"
  find "$etc" "${names[@]}" -printf "$stamp"
} 2>/dev/null | LC_ALL=C sort
