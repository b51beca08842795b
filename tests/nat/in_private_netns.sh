#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that nothing it sends can leave the machine and fixed ports clash with
# nobody. Needs root.
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
