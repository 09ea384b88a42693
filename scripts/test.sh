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
command -v python3 >/dev/null || need+=(python3)
[ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -d /usr/lib/cmake/GTest ] || need+=(libgtest-dev libgmock-dev)
[ -d /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || need+=(libbenchmark-dev)
[ -f /usr/include/editline/readline.h ] || need+=(libedit-dev)  # qarvo-cli's line editing
# Flow file (de)compressors: flushing compresses old flow files, analysis unpacks them.
command -v gzip >/dev/null || need+=(gzip)
command -v bzip2 >/dev/null || need+=(bzip2)
command -v tar >/dev/null || need+=(tar)
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q || true
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

# The optimised build that scripts/run.sh makes: the compiler warns differently at -O3.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQARVO_TESTS=OFF -DQARVO_BENCH=OFF
cmake --build build/release -j "$jobs" --target qarvod qarvo-cli qarvo-flowdump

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

# ThreadSanitizer: the threaded modules (store, platform, collect, the analysis engine) and the real daemon under the integration
# tests, which builds qarvod and its tools with it. -O1 and line tables only keep the build short.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQARVO_TSAN=ON -DQARVO_BENCH=OFF
tsan_targets=(test_store test_platform test_collect test_engine test_integration)
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
# Every process (test binaries and each qarvod they start) writes its reports to its own file, so
# a race inside a daemon fails the run even when the test that started it passed.
tsan_logs=$(mktemp -d)
# Without address-space randomisation: some kernels randomise more bits than this TSan runtime maps.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
tsan_status=0
for t in "${tsan_targets[@]}"; do
  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$tsan_logs/$t suppressions=$PWD/scripts/tsan.supp" \
    timeout 600 "${norandom[@]}" "build/tsan/$t" --gtest_brief=1 || tsan_status=1
done
if compgen -G "$tsan_logs/*" >/dev/null; then
  cat "$tsan_logs"/*
  tsan_status=1
fi
rm -rf "$tsan_logs"
exit "$tsan_status"
