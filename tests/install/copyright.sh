#!/usr/bin/env bash
# Both Debian packages carry /usr/share/doc/PACKAGE/copyright in the machine-readable format,
# and the licence text it gives is the one of LICENSE at the top of the source tree.
#   copyright.sh SOURCE PACKAGES_DIR
set -euo pipefail
# SPDX-License-Identifier: MIT
src=$1 debs=$2
fail() { echo "FAIL: $*"; exit 1; }

# LICENSE from its permission paragraph on, as the copyright file's Expat paragraph holds it.
expected=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")
for package in mirvo mirvo-dev; do
    deb=$(ls "$debs"/"${package}"_*.deb 2>/dev/null | head -n1)
    [[ -n $deb ]] || fail "no ${package}_*.deb in $debs"
    text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright") ||
        fail "$deb holds no usr/share/doc/$package/copyright"
    [[ $(head -n1 <<<"$text") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
        fail "$package: the copyright file does not start with the DEP-5 Format line"
    grep -qx 'Files: \*' <<<"$text" || fail "$package: no 'Files: *' paragraph"
    grep -qx 'Copyright: 2026 The Mirvo developers' <<<"$text" || fail "$package: no Copyright line"
    grep -qx 'License: Expat' <<<"$text" || fail "$package: the files are not under the Expat (MIT) licence"
    # The stand-alone licence paragraph, its continuation lines unindented and " ." as blank.
    given=$(awk '/^License: Expat$/ { n++; if (n == 2) { on = 1; next } }
                 on && /^ / { line = substr($0, 2); print (line == "." ? "" : line); next }
                 on { exit }' <<<"$text")
    [[ $given == "$expected" ]] || {
        diff <(echo "$expected") <(echo "$given") || true
        fail "$package: the licence text differs from LICENSE"
    }
    echo "$package: copyright file with the MIT (Expat) licence"
done
