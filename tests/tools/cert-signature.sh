#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The check that makes the test certificates sign again: which ECDSA signatures Wine would read
# as bad. Usage: cert-signature.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=dev/cert-signature.sh
source "$1/dev/cert-signature.sh"

# A DER INTEGER of N significant bytes, the first with its top bit set or clear.
number() {
    local n=$1 top=$2 hex
    hex=$(printf '%0*d' $((2 * (n - 1))) 0 | tr 0 5)
    if [[ $top == set ]]; then
        printf '02%02x00a5%s' $((n + 1)) "$hex"
    else
        printf '02%02x45%s' "$n" "$hex"
    fi
}
signature() {
    local r=$1 s=$2
    printf '30%02x%s%s' $(((${#r} + ${#s}) / 2)) "$r" "$s"
}

failures=0
check() {
    local name=$1 want=$2 hex=$3 got=whole
    whole_ecdsa_signature "$hex" || got=short
    if [[ $got != "$want" ]]; then
        echo "FAIL: $name: $got, expected $want ($hex)"
        failures=$((failures + 1))
    fi
}
check "both 32 bytes" whole "$(signature "$(number 32 clear)" "$(number 32 clear)")"
check "both 32 bytes, top bits set" whole "$(signature "$(number 32 set)" "$(number 32 set)")"
check "r of 31 bytes" short "$(signature "$(number 31 clear)" "$(number 32 set)")"
check "s of 31 bytes" short "$(signature "$(number 32 set)" "$(number 31 clear)")"
# 32 bytes in DER, but one of them only the zero that keeps the number positive.
check "r of 31 bytes with its top bit set" short "$(signature "$(number 31 set)" "$(number 32 clear)")"
check "s of 31 bytes with its top bit set" short "$(signature "$(number 32 clear)" "$(number 31 set)")"

# And a real certificate, read from its PEM.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/k" \
    -out "$work/c.pem" -days 1 -subj /CN=check 2>/dev/null
hex=$(signature_hex "$(openssl x509 -in "$work/c.pem" -noout -text)")
expected=whole
whole_ecdsa_signature "$hex" || expected=short
got=whole
full_ecdsa_signature "$work/c.pem" || got=short
[[ $got == "$expected" ]] || { echo "FAIL: the PEM was judged $got, its signature $expected"; failures=$((failures + 1)); }
[[ ${hex:0:2} == 30 ]] || { echo "FAIL: no signature read from the PEM: $hex"; failures=$((failures + 1)); }

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
