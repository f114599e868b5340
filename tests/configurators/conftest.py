import sys
from pathlib import Path

# The helper modules beside this file, whatever pytest's import mode.
sys.path.insert(0, str(Path(__file__).resolve().parent))
