#!/usr/bin/env bash
# Runs the desktop smoke test in a private X server. Exit 77 (skipped) only when xvfb-run is
# not installed; every other failure fails the test.
# Usage: desktop_smoke.sh PROGRAM ARGUMENT... (the last one a screenshot file or folder)
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: desktop smoke test skipped"
  exit 77
fi
# A 24-bit screen larger than the window, so that the window gets the size it asks for.
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"
