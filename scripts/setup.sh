#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and installs kelvane.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ ccache libgtest-dev libcadical-dev expect swig strace)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
command -v cmake >/dev/null || python3 -m pip install -q cmake

# The build runs in this interpreter's environment (python3 first on PATH: an activated venv's),
# with the build requirements of pyproject.toml installed first, not in a fresh temporary one per
# pip run: its include paths then stay the same from run to run, so build/ stays current and a
# second run compiles only what changed. It has a build tree of its own, so that pip's isolated
# builds in this clone (build/<wheel tag>/) and this one do not rebuild each other's work.
mapfile -t build_requires < <(python3 -c 'import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
python3 -m pip install -q --disable-pip-version-check "${build_requires[@]}"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir="build/setup-{wheel_tag}" ".[test]"
