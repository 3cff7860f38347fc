#!/usr/bin/env bash
# The two commands on a machine that may not have make yet: installs what is missing, then
# runs the Makefile's target ("./make.sh demo", "./make.sh check", "./make.sh bench").
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
exec make "$@"
