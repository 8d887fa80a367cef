#!/usr/bin/env bash
# CTest over a program built like every test program, registered with the skip code as
# movaro_test registers them:
#   skip_report_test.sh FIXTURE SKIP_CODE
# A run whose only other test passes reads as skipped; a failure beside a skip reads as failed;
# a skip for want of what CI has fails under MOVARO_CI=1; skipped tests land in MOVARO_SKIP_LOG;
# a global environment whose set-up skips makes the program skipped, not passed.
set -uo pipefail

fixture=${1:?usage: skip_report_test.sh FIXTURE SKIP_CODE}
code=${2:?usage: skip_report_test.sh FIXTURE SKIP_CODE}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/CTestTestfile.cmake" <<CTEST
add_test(passes "$fixture" --gtest_filter=Fixture.Passes)
add_test(skips "$fixture" --gtest_filter=Fixture.Passes:Fixture.Skips)
add_test(fails "$fixture" --gtest_filter=Fixture.Skips:Fixture.Fails)
add_test(needs "$fixture" --gtest_filter=Fixture.SkipsWithoutWhatCiHas)
add_test(setup "$fixture" --gtest_filter=Fixture.Passes)
add_test(setupneeds "$fixture" --gtest_filter=Fixture.Passes)
set_tests_properties(passes skips fails needs setup setupneeds PROPERTIES SKIP_RETURN_CODE $code)
set_tests_properties(setup PROPERTIES ENVIRONMENT MOVARO_FIXTURE_SETUP=skip)
set_tests_properties(setupneeds PROPERTIES ENVIRONMENT MOVARO_FIXTURE_SETUP=needs)
CTEST

# The verdict CTest gives `name` in `out`.
verdict() { sed -n "s/^ *[0-9]*\/[0-9]* Test *#[0-9]*: $2 \.*[ *]*\([A-Za-z]*\).*/\1/p" <<<"$1"; }

expect() {
  local out=$1 name=$2 wanted=$3 got
  got=$(verdict "$out" "$name")
  [ "$got" = "$wanted" ] || fail "$name: CTest says '$got', not '$wanted' ($4)"
}

log=$scratch/skipped.log
out=$(env -u MOVARO_CI MOVARO_SKIP_LOG="$log" ctest --test-dir "$scratch" 2>&1)
expect "$out" passes Passed "without CI"
expect "$out" skips Skipped "without CI"
expect "$out" fails Failed "without CI"
expect "$out" needs Skipped "without CI"
expect "$out" setup Skipped "without CI"
expect "$out" setupneeds Skipped "without CI"
grep -qx "$(basename "$fixture") Fixture.Skips: the fixture's own reason" "$log" ||
  fail "the skip log lacks the skipped test and its reason: $(cat "$log")"
grep -qx "$(basename "$fixture") Fixture.SkipsWithoutWhatCiHas: something CI has" "$log" ||
  fail "the skip log lacks the test that needs what CI has: $(cat "$log")"
grep -qx "$(basename "$fixture") (global set-up): the environment's own reason" "$log" ||
  fail "the skip log lacks the global set-up's skip: $(cat "$log")"
grep -q "Fixture.Passes" "$log" && fail "the skip log names a test that passed: $(cat "$log")"
# A program that failed is reported as failed, its skips with it; the log keeps only skipped programs.
[ "$(grep -c "Fixture.Skips:" "$log")" -eq 1 ] || fail "the failed program's skip is logged: $(cat "$log")"

: >"$log"
out=$(MOVARO_CI=1 MOVARO_SKIP_LOG="$log" ctest --test-dir "$scratch" 2>&1)
expect "$out" needs Failed "under MOVARO_CI=1"
expect "$out" skips Skipped "under MOVARO_CI=1"
expect "$out" setup Skipped "under MOVARO_CI=1"
expect "$out" setupneeds Failed "under MOVARO_CI=1"
grep -q "SkipsWithoutWhatCiHas" "$log" && fail "under MOVARO_CI=1 the failed test is logged as skipped"

if [ "$failures" -gt 0 ]; then
  echo "$out"
  exit 1
fi
echo "skips are reported as skips"
