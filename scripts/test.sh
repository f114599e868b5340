#!/usr/bin/env bash
# Builds and installs kelvane, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/cpp-tests -DKELVANE_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j"$jobs"
ctest --test-dir build/cpp-tests --output-on-failure -j"$jobs"

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer: any finding fails.
cmake -S . -B build/cpp-sanitized -DKELVANE_CPP_TESTS=ON -DKELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/cpp-sanitized -j"$jobs"
ctest --test-dir build/cpp-sanitized --output-on-failure -j"$jobs"

# pytest exits 5 when it collects nothing: that is a failure here too.
python3 -m pytest tests -q -p no:cacheprovider
