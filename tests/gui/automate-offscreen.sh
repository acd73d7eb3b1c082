#!/usr/bin/env bash
# Runs automate without a display on a script and compares its whole transcript.
#   automate-offscreen.sh AUTOMATE SCRIPT_TEXT EXPECTED_TEXT [PLATFORM]
# PLATFORM is Qt's platform plugin (offscreen); "default" leaves the choice to automate, as
# on a machine with no display and nothing set.
set -euo pipefail
# SPDX-License-Identifier: MIT
automate=$1 script=$2 expected=$3 platform=${4:-offscreen}
if [[ $platform == default ]]; then
    run=(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$automate")
else
    run=(env QT_QPA_PLATFORM="$platform" timeout 60 "$automate")
fi
out=$(printf '%s\n' "$script" | "${run[@]}" 2>/dev/null) || true
if [[ $out != "$expected" ]]; then
    diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$out") || true
    exit 1
fi
echo "transcript as expected"
