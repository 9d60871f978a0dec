#!/usr/bin/env bash
# Sets up and builds the driver (the program only: scripts/test.sh builds
# the tests), then runs one pass on the bundled demo: the simulation network
# TEST answers the sample claim TEST/REQ.001 with itself. The demo runs in a
# fresh copy (build/demo-run), so it can be run again.
#   QZR_DEMO_BUILD=<dir>  a build tree whose program is built already: no setup
#   QZR_DEMO_RUN=<dir>    where the copy is made (default <build>/demo-run)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QZR_DEMO_BUILD:-$top/build}
[ -n "${QZR_DEMO_BUILD:-}" ] || "$top/scripts/setup.sh" --target qzr "$build"

run=${QZR_DEMO_RUN:-$build/demo-run}
rm -rf "$run"
cp -r "$top/demo" "$run"
mkdir -p "$run/devices"
ln -s /dev/ptmx "$run/devices/com1"
# The daily update check counts as done: the demo has no update program.
touch "$run/qzrupdate.lck"

# The process of this user that holds the abstract socket "@<uid>/<name>"
# (the instance name), or nothing.
holder_of() {
  local inode fd
  inode=$(awk -v want="@$(id -u)/$1" '
    NR > 1 { name = $8; for (i = 9; i <= NF; i++) name = name " " $i; if (name == want) { print $7; exit } }
  ' /proc/net/unix)
  [ -n "$inode" ] || return 0
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
      fd=${fd#/proc/}
      echo "${fd%%/*}"
      return 0
    fi
  done
}

echo "== qzr -c $run -e $run"
status=0
"$build/src/shell/qzr" -c "$run" -e "$run" "$@" || status=$?
echo "== exit status $status"
if [ ! -e "$run/qzr.log" ] && [ ! -e "$run/activity.dat" ]; then
  # A driver that finds its instance name held by another driver of this
  # user ends at once and without a word: the name is the directory the
  # driver is started from, so drivers started from directories of the same
  # name exclude each other.
  name="ZAVI Quarzel $(basename "$PWD") is running"
  pid=$(holder_of "$name")
  echo "== the driver did not run: another driver of this user holds the instance name '$name'"
  echo "   (drivers started from directories named '$(basename "$PWD")' share it)."
  if [ -n "$pid" ]; then
    echo "   It is process $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    echo "   Stop it with 'kill $pid' (it ends its call first), or run the demo from a directory of another name."
  else
    echo "   Stop that driver (kill it by its process id: pgrep -u $(id -un) -x qzr lists them), or run the"
    echo "   demo from a directory of another name."
  fi
  exit $status
fi
echo "== log"
cat "$run/qzr.log"; echo
echo "== request directory"
ls "$run/TEST"
echo "== response file TEST/RSP.001"
cat "$run/TEST/RSP.001"; echo
exit $status
