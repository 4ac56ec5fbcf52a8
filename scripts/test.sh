#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the services the
# tests need (on loopback, private ports) and runs every test with CTest.
#   scripts/test.sh            normal build (build-test/)
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan     ThreadSanitizer (build-tsan/)
#   scripts/test.sh --fuzz     builds the fuzz targets with clang's libFuzzer
#                              (build-fuzz/) and runs each for FUZZ_SECONDS
#                              (default 60) on a copy of its checked-in corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
"$root/scripts/install-deps.sh"
if [ "$mode" = --fuzz ]; then
  exec "$root/scripts/fuzz.sh"
fi
case "$mode" in
  --sanitize) dir="$root/build-asan"; opts=(-DGW_SANITIZE=ON -DGW_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan) dir="$root/build-tsan"; opts=(-DGW_TSAN=ON -DGW_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) dir="$root/build-test"; opts=(-DGW_DEBUG_INFO=OFF) ;;
esac
"$root/scripts/build.sh" "$dir" "${opts[@]}"
source "$root/scripts/services.sh"
services_start "$dir/services"
trap 'services_stop' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp}
# The KNX tests need network namespaces (root): here a skip is a failure.
export GW_REQUIRE_NETNS=${GW_REQUIRE_NETNS:-1}
cd "$dir"
ctest -j "$(nproc)" --output-on-failure --timeout 300
