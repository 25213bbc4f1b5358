#!/usr/bin/env bash
# Set-up, build, run and test on Debian 12.
#   ./make.sh run    build the programs and start the updater in its own folder
#   ./make.sh test   build everything with the sanitizers and run every test
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libusb-1.0-0-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  srecord clang libclang-rt-14-dev umockdev unrtf pandoc
  fonts-wine fonts-ipafont-gothic
  libfftw3-dev libliquid-dev
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc)
# Warnings are errors here and in CI (a plain cmake configure only shows them).
strict=(-DZT9300_WERROR=ON)
# The sanitizer builds keep line tables only: their reports still name file
# and line, and a test file compiles in little more than half the time.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

case "${1:-}" in
  run)
    install_missing
    cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${strict[@]}" \
      -DZT9300_RESOURCE_DIR="${ZT9300_RESOURCE_DIR:-}"
    cmake --build "$top/build" -j "$jobs"
    cd "$top/build/bin"
    exec ./ZT9300Updater
    ;;
  test)
    install_missing
    # The shipped configuration too (optimised, no test hooks), so that a
    # change that breaks the run command cannot pass as green.
    cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${strict[@]}"
    cmake --build "$top/build" -j "$jobs"
    # The tests and benchmarks optimised too, built only (the sanitizer build
    # below runs them): some warnings show only in an optimised build. The
    # fuzz targets are clang's whatever the build type: the sanitizer build
    # makes them.
    cmake -S "$top" -B "$top/build-release-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release "${strict[@]}" \
      -DZT9300_BUILD_TESTS=ON -DZT9300_BUILD_FUZZERS=OFF
    cmake --build "$top/build-release-tests" -j "$jobs"
    cmake -S "$top" -B "$top/build-test" -G Ninja "${checked[@]}" "${strict[@]}" \
      -DZT9300_BUILD_TESTS=ON -DZT9300_SANITIZE=ON
    cmake --build "$top/build-test" -j "$jobs"
    # ThreadSanitizer excludes AddressSanitizer: a build of its own, of the
    # test programs that start threads only.
    cmake -S "$top" -B "$top/build-tsan" -G Ninja "${checked[@]}" "${strict[@]}" \
      -DZT9300_BUILD_TESTS=ON -DZT9300_BUILD_FUZZERS=OFF -DZT9300_SANITIZE_THREAD=ON
    cmake --build "$top/build-tsan" -j "$jobs" --target zt_threaded_tests
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp"
    export QT_QPA_PLATFORM=offscreen
    # Both suites run whatever the first one gives, so that a red run still
    # says how the threads fared; the command then fails with the first
    # failure's status.
    status=0
    ctest --test-dir "$top/build-test" --output-on-failure -j "$jobs" --timeout 300 || status=$?
    ctest --test-dir "$top/build-tsan" --output-on-failure -j "$jobs" --timeout 300 -L threads \
      || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }
    exit "$status"
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
