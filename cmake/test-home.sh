#!/bin/sh
# test-home.sh NAME PROGRAM [ARGS...]
# Runs a test program in a home of its own: a fresh HOME with empty XDG data, config and runtime folders,
# removed when the program ends, so that nothing an earlier run left behind (a killed run's files included)
# can change the outcome. The program's exit status is passed on.
set -u
name=$1
shift
home=$(mktemp -d "${TMPDIR:-/tmp}/quorix-$name.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$home/data" "$home/config" "$home/runtime" && chmod 700 "$home/runtime" || exit 1
HOME=$home
XDG_DATA_HOME=$home/data
XDG_CONFIG_HOME=$home/config
XDG_RUNTIME_DIR=$home/runtime
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR
"$@"
status=$?
exit $status
