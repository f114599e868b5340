#!/bin/bash
# Runs one evaluation for the configurator: the scenario's entry point sits beside this script.
exec __@PYTHON#@PATH#__ "$(dirname -- "$0")/python_entrypoint.py" wrapper-args "$@"
