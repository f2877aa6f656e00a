#!/usr/bin/env bash
# outside_end_test.sh CASE PROGRAM...
# corvane-sim (PROGRAM: the program and what runs it, Wine's runner for the
# Windows build) ended from outside while it plays a long client dump
# session, from the game directory:
#   unread_output  standard output is a pipe that nobody reads and
#                  --seconds 3: the run still ends by itself, with status 0
#   reader_gone    the reader of standard output leaves after one line: the
#                  run ends at once, with SIGPIPE's status (141)
#   sigint         SIGINT (SIGTERM: sigterm) during the dump into a file: the
#                  run ends in order with 128 + the signal, its last line
#                  whole and saying so
#   ctrl_c_on_terminal
#                  Ctrl-C typed on a pseudo-terminal of 80 columns during the
#                  dump: the run ends with 130, and its last line stands on a
#                  line of its own, whatever the terminal echoed or was
#                  drawing when the key came
# Each bounds the run loosely (20 s) so that a run that plays on fails; the
# session would take a minute.
set -euo pipefail
case=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  for i in 0 1 2 3 4 5 6 7; do echo "connect P$i"; done
  for ((i = 0; i < 3000; i++)); do
    echo "peak_connected_clients"
    echo "wait 20"
  done
  echo "quit"
} >"$work/session"

fail() {
  echo "outside_end_test $case: $*" >&2
  [ ! -s "$work/out" ] || { echo "--- the output's end:" >&2; tail -c 600 "$work/out" >&2; }
  exit 1
}

# Waits at most 20 s for the run; its status in `status`.
wait_for_run() {
  local run=$1 waited=0
  while kill -0 "$run" 2>/dev/null && [ $waited -lt 200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$run" 2>/dev/null; then
    kill -KILL "$run" 2>/dev/null || true
    fail "still running after 20 s"
  fi
  status=0
  wait "$run" || status=$?
}

# The process that runs corvane-sim below `parent`: the program itself, or
# the Wine process whose program it is (Wine names it as its argv[0]).
sim_process() {
  local parent=$1 pid
  for pid in $(ps -o pid= --ppid "$parent"); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -1 | grep -qE 'corvane-sim(\.exe)?$'; then
      echo "$pid"
      return
    fi
    sim_process "$pid"
  done
}

case $case in
  unread_output)
    mkfifo "$work/pipe"
    exec 3<>"$work/pipe"  # a reader that never reads
    "$@" --seconds 3 --script "$work/session" >"$work/pipe" &
    wait_for_run $!
    [ "$status" -eq 0 ] || fail "exit status $status, not 0"
    ;;
  reader_gone)
    "$@" --script "$work/session" > >(head -n 1 >/dev/null) &
    wait_for_run $!
    [ "$status" -eq 141 ] || fail "exit status $status, not 141"
    ;;
  sigint | sigterm)
    signal=${case#sig}
    signal=${signal^^}
    "$@" --script "$work/session" >"$work/out" &
    run=$!
    for ((i = 0; i < 200; i++)); do
      dumped=$(grep -c 'info about client' "$work/out" 2>/dev/null || true)
      [ "${dumped:-0}" -lt 100 ] || break
      sleep 0.1
    done
    pid=$(sim_process "$run")
    [ -n "$pid" ] || pid=$run
    kill -"$signal" "$pid"
    wait_for_run "$run"
    expected=$((128 + $(kill -l "$signal")))
    [ "$status" -eq "$expected" ] || fail "exit status $status, not $expected"
    [ "$(tail -c 1 "$work/out" | od -An -c | tr -d ' ')" = '\n' ] || fail "the last line is cut"
    last=$(tail -n 1 "$work/out" | tr -d '\r')
    [ "$last" = "-- stopped by SIG$signal" ] || fail "the last line is \"$last\""
    ;;
  ctrl_c_on_terminal)
    mkfifo "$work/keys"
    printf -v command '%q ' "$@"
    script -qec "stty cols 80 rows 24; exec $command --script $work/session" /dev/null <"$work/keys" >"$work/out" 2>&1 &
    run=$!
    exec 3>"$work/keys"
    for ((i = 0; i < 200; i++)); do
      dumped=$(grep -ac 'info about client' "$work/out" 2>/dev/null || true)
      [ "${dumped:-0}" -lt 100 ] || break
      sleep 0.1
    done
    printf '\003' >&3
    wait_for_run "$run"
    exec 3>&-
    [ "$status" -eq 130 ] || fail "exit status $status, not 130"
    # What the terminal shows, without its escape sequences and returns.
    shown=$(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/out")
    [ "$(tail -n 1 <<<"$shown")" = "-- stopped by SIGINT" ] || fail "the last line is \"$(tail -n 1 <<<"$shown")\""
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "outside_end_test $case: passed"
