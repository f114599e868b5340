#!/usr/bin/env bash
# Builds and installs kelvane, then runs the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/quickstart.py
python3 examples/experiment.py
