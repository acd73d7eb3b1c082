#!/usr/bin/env bash
# Both Debian packages pass lintian with neither errors nor warnings.
#   lintian.sh PACKAGES_DIR
set -euo pipefail
# SPDX-License-Identifier: MIT
debs=$1
command -v lintian >/dev/null || { echo "skipped: lintian is not installed"; exit 77; }
shopt -s nullglob
packages=("$debs"/mirvo_*.deb "$debs"/mirvo-dev_*.deb)
((${#packages[@]} == 2)) || { echo "FAIL: not the two packages in $debs: ${packages[*]}"; exit 1; }
status=0
lintian --fail-on error,warning "${packages[@]}" || status=$?
((status == 0)) || { echo "FAIL: lintian found errors or warnings (status $status)"; exit 1; }
echo "lintian: no errors, no warnings in ${packages[*]##*/}"
