#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer, ASan and UBSan (build-fuzz/)
# and runs each for FUZZ_SECONDS (default 60) on its checked-in corpus; what a
# run finds goes to build-fuzz/fuzz-work/<target>/ (new inputs, crash files).
#   scripts/fuzz.sh [target-name-regex]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-.}
# clang 16: clang 14 lacks the builtin that libstdc++ 12's std::source_location
# needs, so it cannot build the logger.
for pkg in clang-16 libclang-rt-16-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$pkg"
  fi
done
dir="$root/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$dir" -G Ninja -DGW_FUZZ=ON -DGW_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_all
seconds=${FUZZ_SECONDS:-60}
failed=0
while IFS='=' read -r name corpus; do
  [ -z "$name" ] && continue
  [[ "$name" =~ $filter ]] || continue
  work="$dir/fuzz-work/$name"
  mkdir -p "$work/new" "$work/crashes"
  echo "== $name (${seconds}s)"
  # New inputs go to the scratch folder; the checked-in corpus is only read.
  if ! "$dir/$(cd "$dir" && find . -type f -name "$name" -perm -u+x | head -1)" \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/crashes/" \
      "$work/new" "$corpus" 2>"$work/log.txt"; then
    echo "FAILED: $name (see $work/log.txt and $work/crashes/)"
    failed=1
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$work/log.txt" | sed 's/^/   /' || true
done <"$dir/fuzz_targets.txt"
exit $failed
