#!/bin/sh
# Runs libFuzzer targets built in BUILD (node/fuzz/libfuzzer), each for
# SECONDS seconds (VONDREL_FUZZ_SECONDS in the environment wins), starting
# from the seeds in FUZZ_DIR/corpus/NAME and the dictionary
# FUZZ_DIR/dictionaries/NAME.dict when there is one.
#
#   run_fuzzers.sh BUILD FUZZ_DIR SECONDS NAME...
#
# Everything a run writes stays in BUILD/runs/NAME/: the corpus it grows
# (corpus/), the inputs of what it finds (crash-*, leak-*, timeout-*, oom-*),
# its log (fuzz.log) and the targets' temporary folders (tmp/, left behind
# when a target stops on a fault). Exits non-zero when any target found
# something.
set -eu

if [ $# -lt 4 ]; then
  echo "usage: $0 BUILD FUZZ_DIR SECONDS NAME..." >&2
  exit 2
fi
build=$1
fuzz_dir=$2
seconds=${VONDREL_FUZZ_SECONDS:-$3}
shift 3

for name in "$@"; do
  if [ ! -x "$build/${name}_fuzzer" ]; then
    echo "$build/${name}_fuzzer is missing: build node/fuzz/libfuzzer into $build first" >&2
    exit 2
  fi
done

failed=""
for name in "$@"; do
  run="$build/runs/$name"
  rm -rf "$run/tmp"
  mkdir -p "$run/corpus" "$run/tmp"
  dict=""
  if [ -f "$fuzz_dir/dictionaries/$name.dict" ]; then
    dict="-dict=$fuzz_dir/dictionaries/$name.dict"
  fi
  echo "fuzz $name: ${seconds}s, log in $run/fuzz.log"
  if TMPDIR="$run/tmp" "$build/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$run/" ${dict:+"$dict"} "$run/corpus" "$fuzz_dir/corpus/$name" >"$run/fuzz.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$run/fuzz.log" || true
  else
    echo "fuzz $name FOUND A FAULT:"
    sed -n '/^==[0-9]*==\|check failed\|runtime error\|^MS:\|Test unit written/p' "$run/fuzz.log" | head -40 | grep . \
      || tail -n 20 "$run/fuzz.log"
    failed="$failed $name"
  fi
done

if [ -n "$failed" ]; then
  echo "faults found by:$failed (inputs in $build/runs/NAME/)" >&2
  exit 1
fi
