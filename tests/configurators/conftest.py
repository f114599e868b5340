import sys
from pathlib import Path

# The helper modules beside this file and the tests' shared ones, whatever pytest's import mode.
here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
sys.path.insert(0, str(here))
