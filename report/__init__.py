"""The reports of round_trip's traced runs: the contact sheet of a trace (report.sheet), the
matrix of configurations (report.matrix) and the comparison of two matrices (report.compare).
Each command runs from the checkout's root as `python3 -m report.NAME`; --help says how."""
