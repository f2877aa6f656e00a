#!/usr/bin/env bash
# hostile_text_test.sh PROGRAM...
# corvane-sim (PROGRAM: the program and what runs it, Wine's runner for the
# Windows build) playing a script whose lines carry a terminal's controls,
# bidi controls, line separators and bytes that are not UTF-8, in players'
# names, a team word, a heading and the lines themselves: its output holds
# none of them raw, each shown as the plugin's records show a name.
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "hostile_text_test: $*" >&2
  cat -v "$work/out" >&2
  exit 1
}

{
  printf '# part\x1b[2J one\n'
  printf 'connect Evil\x1b[31mRed 3\n'
  printf 'connect Rtl\xe2\x80\xaeNeh\xe2\x81\xa6\xe2\x80\x8f 2\n'
  printf 'connect Bad\xff\xfeUtf8\xc3\n'
  printf 'connect Sep 2\xe2\x80\xa8\xe2\x80\xa9\xc2\x85\n'
  printf 'connect Team 2\x1b[0m\xe2\x81\xa9\n'
  printf 'slots\n'
  printf 'quit\n'
} >"$work/script"
"$@" --tick-rate 0 --manual-host --script "$work/script" >"$work/out" 2>&1 || fail "exit status $?"

# What a terminal could take as a command or as a reordering of its line.
for raw in $'\x1b' $'\xe2\x80\xae' $'\xe2\x81\xa6' $'\xe2\x81\xa9' $'\xe2\x80\x8f' $'\xe2\x80\xa8' \
  $'\xe2\x80\xa9' $'\xc2\x85' $'\xff' $'\xfe'; do
  ! LC_ALL=C grep -qF "$raw" "$work/out" || fail "$(printf '%q' "$raw") is in the output raw"
done
for shown in '== part\x1b[2J one' '] connect Evil\x1b[31mRed 3' 'Evil\x1b[31mRed connected in slot 0' \
  'Rtl\u202eNeh\u2066\u200f connected in slot 1' $'Bad\xef\xbf\xbd\xef\xbf\xbdUtf8\xef\xbf\xbd connected in slot 2' \
  'not a team number: 2\x1b[0m\u2069' '] connect Sep 2\u2028\u2029\u0085' '  Rtl\u202eNeh\u2066\u200f ' '  Evil\x1b[31mRed '; do
  LC_ALL=C grep -qF -- "$shown" "$work/out" || fail "no \"$shown\" in the output"
done
echo "hostile_text_test: passed"
