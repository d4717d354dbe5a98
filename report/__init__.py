"""The reports of round_trip's traced runs: the contact sheet of a trace (report.sheet), the
matrix of configurations (report.matrix) and the comparison of two matrices (report.compare).
Each command runs from the checkout's root as `python3 -m report.NAME`; --help says how."""
import importlib.util
import sys

# A python3 first on PATH that is not Debian's has none of its packages: said in one line, not a traceback.
if importlib.util.find_spec('PIL') is None:
    sys.exit(f'report: {sys.executable} has no Pillow; run the reports with Debian\'s, /usr/bin/python3 -m report.NAME '
             '(scripts/setup installs python3-pil)')
