#!/bin/sh
# Stand-in for systemctl on the simulated MPC: the transaction scripts restart the MPC software with the fixed
# command "systemctl restart mpc.service". kvo-sandbox binds a two-line copy over /usr/bin/systemctl that runs
# this file with its folder first: "/bin/sh systemctl-standin.sh FOLDER ARGS...".
# Every call is appended to FOLDER/calls. With a "restart" line, FOLDER/request is left for "restart mpc.service";
# kvo-host claims it by removing it, closes the store and loads it again from its installed folder. Like a service
# restart it needs no answer from the store, so it returns at once. Any other call changes nothing.
folder=${1:?usage: systemctl-standin.sh FOLDER ARGS...}
shift
[ -d "$folder" ] || { echo "systemctl stand-in: no folder $folder" >&2; exit 1; }
printf '%s\n' "$*" >>"$folder/calls"
if [ "$*" = "restart mpc.service" ] && [ -f "$folder/restarts" ]; then
	: >"$folder/request"
fi
exit 0
