"""A short tour of kelvane: version, unit parsing and program lookup."""
import sys

import kelvane
from kelvane.internalutils import get_program, none_parse_mem_units, none_parse_time_units

print(f"kelvane {kelvane.__version__} ({kelvane.version_info.release_level})")

limits = {"time": "2 h", "memory": "3 GB"}
print(f"time limit {limits['time']!r} = {none_parse_time_units(limits['time'])} s")
print(f"memory limit {limits['memory']!r} = {none_parse_mem_units(limits['memory'])} MB")

python = get_program("python3", None)
print(f"python3 found at {python}")
sys.exit(0)
