#!/usr/bin/env bash
# A tool's manual page: the sections a reader looks for, the project's version, roff that
# renders without warnings, and every option and environment variable the tool's --help
# names.
#   man-page.sh PROGRAM PAGE VERSION
set -euo pipefail
# SPDX-License-Identifier: MIT
program=$1 page=$2 version=$3
fail() { echo "FAIL: $page: $*"; exit 1; }
[[ -s $page ]] || fail "missing"

head -n1 "$page" | grep -q "\"Mirvo $version\"" || fail "its .TH line does not carry Mirvo $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES; do
    grep -qx "\\.SH \"\\{0,1\\}$section\"\\{0,1\\}" "$page" || fail "no $section section"
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns: $warnings"
fi

# The page as a reader sees it: roff's \- is a plain hyphen.
text=$(sed 's/\\-/-/g' "$page")
help=$("$program" --help) || fail "$program --help failed"
# Options: those in the usage's brackets and those that start a line of the help text.
options=$( { grep -o '\[--\{0,1\}[a-z][a-z-]*' <<<"$help" | tr -d '['
             grep -oE '^ *--?[a-z][a-z-]*' <<<"$help" | tr -d ' '; } | sort -u)
[[ -n $options ]] || fail "found no option in $program --help"
for option in $options --help --version; do
    grep -q -- "$option" <<<"$text" || fail "does not name $option, which $program --help lists"
done
# Environment variables the help names (the registries) are in the ENVIRONMENT section.
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
for variable in $(grep -oE '\b(AUTOMATION|XDG)_[A-Z_]+' <<<"$help" | sort -u); do
    grep -q "$variable" <<<"$environment" || fail "ENVIRONMENT does not name $variable"
done
echo "$page: sections, version, options ($(echo $options)) and environment as $program --help"
