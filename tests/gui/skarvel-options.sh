#!/usr/bin/env bash
# skarvel's command line as a user meets it: --help names every option, and a bad option or
# value ends the program at once with status 2 and one line naming it.
#   skarvel-options.sh SKARVEL
set -uo pipefail
# SPDX-License-Identifier: MIT
skarvel=${1:?usage: skarvel-options.sh SKARVEL}
export QT_QPA_PLATFORM=offscreen
fail=0
out=$(mktemp) err=$(mktemp)
# Qt's own start-up notes (such as a missing runtime folder) must not mix with skarvel's line.
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
trap 'rm -rf "$out" "$err" "$runtime"' EXIT

if ! "$skarvel" --help >"$out" 2>"$err"; then
    echo "FAIL: --help did not succeed"; fail=1
fi
for option in "--pop-port N" "--security 0|1|2" "--trusted-certificates FILE" "--auth-method 0-9"; do
    grep -qF -- "  $option " "$out" || { echo "FAIL: --help does not describe $option"; fail=1; }
done

# name | arguments (one per line) | the error line
while IFS='|' read -r name args expected; do
    [[ -z $name ]] && continue
    mapfile -t argv < <(printf '%b' "$args")
    timeout 20 "$skarvel" "${argv[@]}" >"$out" 2>"$err"
    status=$?
    lines=$(wc -l <"$err")
    if [[ $status != 2 || $lines != 1 || $(cat "$err") != "$expected" || -s $out ]]; then
        echo "FAIL: $name: status $status, $lines line(s) on stderr:"
        cat "$err"
        echo "  expected status 2 and: $expected"
        fail=1
    else
        echo "ok: $name"
    fi
done <<'CASES'
security 3|--security\n3|skarvel: --security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not "3" (see skarvel --help)
security as a word|--security\ntls|skarvel: --security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not "tls" (see skarvel --help)
auth method 10|--pop-port\n995\n--auth-method\n10|skarvel: --auth-method needs a login method from 0 to 9, not "10" (see skarvel --help)
missing certificates|--trusted-certificates\n/nonexistent/ca.pem|skarvel: --trusted-certificates needs a readable PEM file, not "/nonexistent/ca.pem" (see skarvel --help)
no value|--auth-method|skarvel: --auth-method needs a value (see skarvel --help)
port out of range|--pop-port\n70000|skarvel: --pop-port needs a port number from 1 to 65535, not "70000" (see skarvel --help)
unknown option|--verbose|skarvel: unknown argument --verbose (see skarvel --help)
CASES
exit $fail
