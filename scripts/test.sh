#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, fuzz corpus replays); then builds the
# unit tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them again.
# Installs what is missing with non-interactive apt-get. Uses ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v ccache >/dev/null || need+=(ccache)
[ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -d /usr/lib/cmake/GTest ] || need+=(libgtest-dev libgmock-dev)
[ -d /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q || true
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQARVO_SANITIZE=ON -DQARVO_BENCH=OFF
# Only what the unit label runs: the unit test binaries and the fuzz corpus replays.
unit_targets=()
for dir in tests/*/; do
  name=$(basename "$dir")
  [ "$name" = integration ] && continue
  compgen -G "$dir*.cc" >/dev/null && unit_targets+=("test_$name")
done
for f in fuzz/*_fuzz.cc; do [ -e "$f" ] && unit_targets+=("$(basename "$f" .cc)"); done
cmake --build build/asan -j "$jobs" --target "${unit_targets[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 600
