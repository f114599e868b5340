#!/usr/bin/env bash
# Builds and installs kelvane, then runs the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/quickstart.py
python3 examples/experiment.py

# ---- MaxSAT step: solve a small generated WCNF with the linear search's command line ----
maxsat_dir=$(mktemp -d)
trap 'rm -rf "$maxsat_dir"' EXIT
python3 examples/maxsat_wcnf.py "$maxsat_dir/offices.wcnf"
python3 -m kelvane.applications.linear "$maxsat_dir/offices.wcnf" --timeout 60
# ---- end of the MaxSAT step ----
