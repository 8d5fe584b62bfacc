#!/bin/sh
# Stand-in for /usr/bin/systemd-run on the simulated MPC, bind-mounted over it inside the sandbox's mount namespace.
# Like a transient service, the command runs detached in its own session and outlives the caller; then exit 0.
#
# Mode: SYSTEMD_RUN_STANDIN_MODE, else the first line of the file SYSTEMD_RUN_STANDIN_CONTROL
# (default "$SYSTEMD_RUN_STANDIN_DIR/mode"): "start" (default), "fail" (exit 1, start nothing),
# "hang" (start nothing and never return; the sandbox stops it by its process id).
# Record: when the folder SYSTEMD_RUN_STANDIN_DIR (default /run/systemd-run-standin) exists, every call appends its
# arguments to "calls", one per line, then a line "--"; the command's output goes to <unit>.log, its process id to <unit>.pid.
# With --wait, as the real one, it returns only when the command has ended, with the command's exit status.
# Cut-off: a file "kill-after" in SYSTEMD_RUN_STANDIN_DIR naming a step of the transaction scripts is taken by the next
# call, which starts its command with KVO_STORE_KILL_AFTER set to it (the scripts then die right after that step); the
# calls after it start theirs without, so the recovery that follows runs to its end.

dir=${SYSTEMD_RUN_STANDIN_DIR:-/run/systemd-run-standin}
mode=${SYSTEMD_RUN_STANDIN_MODE-}
control=${SYSTEMD_RUN_STANDIN_CONTROL:-$dir/mode}
if [ -z "$mode" ] && [ -f "$control" ]; then
	IFS= read -r mode <"$control"
fi

if [ -d "$dir" ]; then
	{
		printf '%s\n' "$@"
		echo --
	} >>"$dir/calls"
fi

case $mode in
fail) exit 1 ;;
hang) exec sleep 2147483647 ;;
esac

unit=run-$$
wait_for_end=
while [ "$#" -gt 0 ]; do
	case $1 in
	--unit=*) unit=${1#--unit=} ;;
	--unit | -u)
		shift
		unit=${1-}
		;;
	--) shift; break ;;
	--wait) wait_for_end=1 ;;
	-*) ;;
	*) break ;;
	esac
	shift
done
case $unit in
'' | */* | .*) echo "systemd-run stand-in: invalid unit name" >&2; exit 1 ;;
esac
[ "$#" -gt 0 ] || { echo "systemd-run stand-in: no command" >&2; exit 1; }

log=/dev/null
[ -d "$dir" ] && log=$dir/$unit.log
kill_after=
if [ -f "$dir/kill-after" ]; then
	IFS= read -r kill_after <"$dir/kill-after" || true
	rm -f "$dir/kill-after"
fi
if [ -n "$kill_after" ]; then
	KVO_STORE_KILL_AFTER=$kill_after setsid "$@" </dev/null >>"$log" 2>&1 &
else
	setsid "$@" </dev/null >>"$log" 2>&1 &
fi
pid=$!
[ -d "$dir" ] && echo "$pid" >"$dir/$unit.pid"
if [ -n "$wait_for_end" ]; then
	wait "$pid"
	exit
fi
echo "Running as unit: $unit.service"
exit 0
