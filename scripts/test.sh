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

# A throw-away one-node Slurm cluster for the experiment tests (stopped on exit), with at least
# two CPUs, so that the test of the README's Slurm road sees jobs run side by side. Where it does
# not start, those tests are skipped, and fail under CI.
slurm_dir=$(mktemp -d -t kelvane-slurm.XXXXXX)
slurm_cpus=$(( jobs < 2 ? 2 : jobs ))
if SLURM_LOCAL_CPUS=$slurm_cpus bash scripts/slurm/start.sh "$slurm_dir" >"$slurm_dir.log" 2>&1; then
    export SLURM_CONF=$slurm_dir/etc/slurm.conf
    trap 'bash scripts/slurm/stop.sh "$slurm_dir" >/dev/null; rm -f "$slurm_dir.log"' EXIT
else
    export KELVANE_SLURM_SKIP="Slurm did not start: $(tail -n 3 "$slurm_dir.log" | tr '\n' ' ')"
    echo "warning: $KELVANE_SLURM_SKIP" >&2
    rm -rf "$slurm_dir" "$slurm_dir.log"
fi

# SMAC 1.4 for the end-to-end configurator tests, in a venv of its own: it needs numpy<2
# and builds pyrfr from source with swig. Made once per clone: the stamp, written only after
# pip succeeded, names the pins, so a half-made venv or a change of pins makes it anew.
# A failure skips those tests.
smac_venv=build/smac-venv
smac_pins='smac==1.4.0 ConfigSpace==0.6.1 numpy<2'
mkdir -p build
if [ "$(cat "$smac_venv/.kelvane-complete" 2>/dev/null)" != "$smac_pins" ]; then
    rm -rf "$smac_venv"
    # shellcheck disable=SC2086 # the pins are separate arguments
    if python3 -m venv "$smac_venv" >"build/smac-venv.log" 2>&1 &&
       "$smac_venv/bin/pip" install -q --disable-pip-version-check $smac_pins >>"build/smac-venv.log" 2>&1 &&
       "$smac_venv/bin/python" -c "import smac, ConfigSpace, pyrfr" >>"build/smac-venv.log" 2>&1; then
        printf '%s\n' "$smac_pins" >"$smac_venv/.kelvane-complete"
    else
        rm -rf "$smac_venv"
        export KELVANE_SMAC_SKIP="pip could not install $smac_pins: $(tail -n 3 build/smac-venv.log | tr '\n' ' ')"
        echo "warning: $KELVANE_SMAC_SKIP" >&2
    fi
fi
export KELVANE_SMAC_VENV=$PWD/$smac_venv

# pytest exits 5 when it collects nothing: that is a failure here too.
python3 -m pytest tests -q -p no:cacheprovider
