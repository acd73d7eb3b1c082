#!/usr/bin/env bash
# Runs automate without a display on a script and compares its whole transcript.
#   automate-offscreen.sh AUTOMATE SCRIPT_TEXT EXPECTED_TEXT
set -euo pipefail
automate=$1 script=$2 expected=$3
out=$(printf '%s\n' "$script" | QT_QPA_PLATFORM=offscreen timeout 60 "$automate" 2>/dev/null) || true
if [[ $out != "$expected" ]]; then
    diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$out") || true
    exit 1
fi
echo "transcript as expected"
