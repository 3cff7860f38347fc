#!/usr/bin/env bash
# The two commands on a machine that may not have make yet: installs what the target needs
# (scripts/setup), then runs the Makefile's target ("./make.sh demo", "./make.sh check",
# "./make.sh bench").
set -euo pipefail
cd "$(dirname "$0")"
target=build  # the Makefile's first target, all, builds
for arg in "$@"; do
  case $arg in
    -* | *=*) ;;
    *) target=$arg; break ;;
  esac
done
scripts/setup "$target"
exec make "$@"
