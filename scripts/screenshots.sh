#!/usr/bin/env bash
# Takes the README's screenshots (docs/screenshots/*.png) from the real window under
# Xvfb: the wizard's steps through a finished installation, and a failed one. They
# come from two cases of the end-to-end suite (tests/e2e/e2e.py), which also check what
# they show; like the suite, this needs root for its namespaces.
#   scripts/screenshots.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target valtorine-setup valtorine-setup-e2e-online
for case in online failure; do
  /usr/bin/python3 tests/e2e/e2e.py --case "$case" \
    --program "$build/valtorine-setup" --online-program "$build/tests/e2e/valtorine-setup-e2e-online" \
    --support tests/support --artifacts "$build/e2e-artifacts" --shots docs/screenshots
done
ls -l docs/screenshots
