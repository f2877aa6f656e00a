#!/usr/bin/env bash
# game_data_file_kind_test.sh CASE PROGRAM...
# The server (PROGRAM: its path in the game directory, after what runs it,
# Wine's runner for the Windows build) from a game directory of its own,
# made from this one, whose plugin folder holds under the operator's
# game-data file's name what is no file of bytes (CASE: a FIFO, or a device
# through a symbolic link to /dev/null), made here on the host's side: the
# plugin names it as not a regular file and reads on, under Wine as natively.
set -euo pipefail

case=$1
shift
program=$(basename "${!#}")
game=$PWD
# Beside the game directory, in the build tree, where Wine's runner finds
# its prefix.
work=$(mktemp -d "$(dirname "$game")/game-data-file-kind-$case.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The program and the plugin copied, since natively the path of a program
# or a module that the system reports is its link's target; the rest linked.
for entry in "$game"/*; do
  case $(basename "$entry") in
    plugins | "$program") ;;
    *) ln -s "$entry" "$work/" ;;
  esac
done
cp "$game/$program" "$work/"
mkdir "$work/plugins"
cp "$game"/plugins/corvane.* "$work/plugins/"
case $case in
  fifo) mkfifo "$work/plugins/corvane.local.toml" ;;
  device) ln -s /dev/null "$work/plugins/corvane.local.toml" ;;
  *) echo "game_data_file_kind_test: no case $case" >&2; exit 2 ;;
esac
printf 'tick 1\n' >"$work/script"

cd "$work"
# The program of the work directory, after what runs it.
"${@:1:$#-1}" "./$program" --tick-rate 0 --script script >out 2>&1 || { cat out; exit 1; }
if ! grep -qF 'corvane.local.toml: is not a regular file; the file is ignored' out; then
  cat out
  echo "game_data_file_kind_test: no record that the $case is not a regular file" >&2
  exit 1
fi
echo "game_data_file_kind_test: $case passed"
