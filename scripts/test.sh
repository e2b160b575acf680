#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# integration tests, the page tests in headless Chromium, the real-window tests
# under Xvfb, the unit tests and the end-to-end cases once more on a sanitizer build,
# and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then ./scripts/install-deps.sh; else sudo ./scripts/install-deps.sh; fi
jobs=$(nproc)

# Page tests need playwright-core (npm), driving the system's Chromium.
if [ -f tests/page/package.json ]; then
  (cd tests/page && npm install --no-audit --no-fund --silent)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The unit tests and the end-to-end cases again under AddressSanitizer and
# UndefinedBehaviorSanitizer; a case fails on any sanitizer report of the installer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs" -L '^(unit|e2e)$')

if [ -x scripts/fuzz.sh ]; then
  ./scripts/fuzz.sh 60
fi
