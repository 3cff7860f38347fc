#!/usr/bin/env bash
# Runs each fuzz target for a bounded time from its corpus in fuzz/corpus (read only: what the
# run finds goes to a temporary folder). A crash, a leak or a hang past the per-input timeout
# fails the run and leaves the input that did it in FOLDER/crashes.
#   fuzz/run.sh FOLDER SECONDS      FOLDER holds the built targets (build-fuzz/fuzz)
set -euo pipefail
folder=$1
seconds=${2:-60}
corpus="$(cd "$(dirname "$0")" && pwd)/corpus"
mkdir -p "$folder/crashes"
for target in frames server rfc2217_server config options; do
  found=$(mktemp -d)
  trap 'rm -rf "$found"' EXIT
  echo "fuzz: $target for ${seconds} s"
  if ! "$folder/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$folder/crashes/$target-" \
      "$found" "$corpus/$target" >"$folder/fuzz_$target.log" 2>&1; then
    tail -n 60 "$folder/fuzz_$target.log"
    echo "fuzz: fuzz_$target failed; the input is in $folder/crashes" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$folder/fuzz_$target.log" | sed "s/^/fuzz: $target /"
  rm -rf "$found"
  trap - EXIT
done
