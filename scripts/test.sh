#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then runs each fuzz
# target for FUZZ_SECONDS (15 by default).
#   scripts/test.sh                    all tests and the fuzz smoke
#   scripts/test.sh --sanitize thread  the tests labelled 'sanitize' in a
#                                      ThreadSanitizer build (or address)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize=${2:?address or thread}; fi

export QT_QPA_PLATFORM=offscreen
export ZAVOTERMINAL_CONFIG_DIR=$(mktemp -d)
trap 'rm -rf "$ZAVOTERMINAL_CONFIG_DIR"' EXIT

if [ -n "$sanitize" ]; then
  BUILD_DIR=build-$sanitize scripts/build.sh -DZT_SANITIZE="$sanitize" -DZT_BUILD_BENCH=OFF
  if [ "$sanitize" = thread ]; then
    # The widget tests, and those labelled qtthreads, run Qt's own worker
    # threads, whose hand-overs the sanitizer cannot see; they get Qt's
    # suppressions as well (the files say why). Both groups run, and either
    # failing fails the run.
    rc=0
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
      ctest --test-dir "build-$sanitize" -L sanitize -LE '^(app|ui|qtthreads)$' --output-on-failure -j "$(nproc)" || rc=1
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan-qt.supp ${TSAN_OPTIONS:-}" \
      ctest --test-dir "build-$sanitize" -L sanitize -L '^(app|ui|qtthreads)$' --output-on-failure -j "$(nproc)" || rc=1
    exit "$rc"
  fi
  ctest --test-dir "build-$sanitize" -L sanitize --output-on-failure -j "$(nproc)"
  exit 0
fi

scripts/build.sh
log=$(mktemp)
set +e
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
# One closing line with the test count, whatever ran last.
total=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | tail -1)
set -- $total
echo "ctest: $(( ${1:-0} - ${2:-0} )) passed, ${2:-0} failed"
rm -f "$log"
exit "$rc"
