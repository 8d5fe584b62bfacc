#!/bin/sh
# Stand-in for the restart of the MPC software on the simulated MPC. kvo-sandbox's "restart" line makes it the
# restart command of the transaction scripts: "/bin/sh <copy of this file> FOLDER".
# It leaves the file "request" in FOLDER; kvo-host claims it by removing it, closes the store and loads it again
# from its installed folder. Like a service restart it needs no answer from the store, so it returns at once.
folder=${1:?usage: restart-standin.sh FOLDER}
[ -d "$folder" ] || { echo "restart stand-in: no folder $folder" >&2; exit 1; }
: >"$folder/request"
