#!/usr/bin/env bash
# usage: readme_update_day_test.sh README BUILD_DIR
# Runs the commands of the README's "The day of a game update" as a newcomer
# copies them, from a folder laid out as the repository's root (scripts/,
# and BUILD_DIR as build/windows), with the operator's file the README shows
# written as corvane.local.toml, and checks that each block of commands
# prints what the README shows: its lines in order, "..." standing for any
# lines. The identities the README names are then those of the built
# modules, and its example section applies to the build it is for.
set -uo pipefail

readme=$1
build=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$root/scripts" "$work/scripts"
mkdir "$work/build"
ln -s "$build" "$work/build/windows"

section=$(awk '/^## The day of a game update$/ { inside = 1; next } inside && /^## / { exit } inside' "$readme")
[ -n "$section" ] || { echo "no section \"The day of a game update\" in $readme"; exit 1; }

# The operator's file: the toml block that opens with its name.
awk '/^```toml$/ { block = 1; text = ""; next }
     block && /^```$/ { if (text ~ /^# corvane\.local\.toml:/) { printf "%s", text; exit } block = 0; next }
     block { text = text $0 "\n" }' <<<"$section" >"$work/corvane.local.toml"
[ -s "$work/corvane.local.toml" ] || { echo "no corvane.local.toml example in the section"; exit 1; }

# compare EXPECTED ACTUAL: each expected line in order, "..." for any lines.
compare() {
  local -a expected actual
  mapfile -t expected <"$1"
  mapfile -t actual <"$2"
  local i=0 skipping=0 line
  for line in "${expected[@]}"; do
    if [ "$line" = ... ]; then skipping=1; continue; fi
    while [ "$skipping" -eq 1 ] && [ "$i" -lt "${#actual[@]}" ] && [ "${actual[i]}" != "$line" ]; do i=$((i + 1)); done
    if [ "$i" -ge "${#actual[@]}" ] || [ "${actual[i]}" != "$line" ]; then
      echo "expected: $line"
      echo "     got: ${actual[i]:-(nothing more)}"
      return 1
    fi
    i=$((i + 1))
    skipping=0
  done
  [ "$skipping" -eq 1 ] || [ "$i" -eq "${#actual[@]}" ] || { echo "more than shown: ${actual[i]}"; return 1; }
}

failed=0
blocks=0
block=() # the lines of the block being read
run_block() {
  local commands="$work/commands" expected="$work/expected" actual="$work/actual" line
  : >"$commands"
  : >"$expected"
  for line in "${block[@]}"; do
    if [[ $line == '$ '* ]]; then
      printf '%s\n' "${line#'$ '}" >>"$commands"
    else
      printf '%s\n' "$line" >>"$expected"
    fi
  done
  [ -s "$commands" ] || return 0
  blocks=$((blocks + 1))
  (cd "$work" && bash "$commands") >"$actual" 2>&1
  if ! compare "$expected" "$actual"; then
    echo "--- the commands:"
    cat "$commands"
    echo "--- printed:"
    cat "$actual"
    failed=1
  fi
}
inside=0
while IFS= read -r line; do
  if [ "$inside" -eq 0 ] && [ "$line" = '```' ]; then
    inside=1
    block=()
  elif [ "$inside" -eq 0 ] && [[ $line == '```'* ]]; then
    inside=2  # a file's text, not commands
  elif [ "$inside" -ne 0 ] && [ "$line" = '```' ]; then
    [ "$inside" -eq 2 ] || run_block
    inside=0
  elif [ "$inside" -eq 1 ]; then
    block+=("$line")
  fi
done <<<"$section"

[ "$blocks" -gt 0 ] || { echo "no commands in the section"; exit 1; }
[ "$failed" -eq 0 ] && echo "$blocks blocks of commands print what the README shows"
exit "$failed"
