# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that make certificates for the tests (dev/dovecot.sh,
# tests/windows/tls/tls_certs.sh).
#
# An ECDSA signature is two numbers, r and s; about one P-256 signature in 128 has one of them
# a byte shorter than the curve's 32 bytes. Wine's certificate check reads such a signature as
# bad, so a test under Wine would fail at random: these scripts sign again until both are whole.
# DER writes a number whose top bit is set with a zero byte before it, so a 31-byte number can
# take 32 bytes there: what counts is the length without that byte.

# significant_bytes HEX AT: the length of the DER INTEGER whose length byte is at hex offset
# AT, without the zero byte that keeps a number positive.
significant_bytes() {
    local hex=$1 at=$2 length
    length=$((16#${hex:$at:2}))
    [[ ${hex:$((at + 2)):2} == 00 ]] && length=$((length - 1))
    echo "$length"
}

# whole_ecdsa_signature HEX: false when the DER signature HEX (SEQUENCE { INTEGER r, INTEGER s },
# as 30 LEN 02 LEN(r) r... 02 LEN(s) s...) has an r or s shorter than 32 bytes.
whole_ecdsa_signature() {
    local hex=$1 s_at
    s_at=$((10 + 2 * 16#${hex:6:2}))  # s's length byte, after the whole of r
    (($(significant_bytes "$hex" 6) >= 32 && $(significant_bytes "$hex" "$s_at") >= 32))
}

# signature_hex TEXT: the signature value in hex from `openssl x509 -text` output.
signature_hex() {
    sed -n '/Signature Value:/,$p' <<<"$1" | sed 1d | tr -d ' :\n'
}

# full_ecdsa_signature PEM: false when the certificate's ECDSA signature has an r or s shorter
# than 32 bytes; true for any other signature.
full_ecdsa_signature() {
    local text
    text=$(openssl x509 -in "$1" -noout -text) || return 1
    [[ $text == *"Signature Algorithm: ecdsa-with-"* ]] || return 0
    whole_ecdsa_signature "$(signature_hex "$text")"
}

# signed PEM COMMAND...: runs COMMAND, which writes the certificate PEM, until its signature is
# whole; at most 20 times.
signed() {
    local pem=$1 try
    shift
    for ((try = 0; try < 20; try++)); do
        "$@" || return 1
        full_ecdsa_signature "$pem" && return 0
    done
    echo "signed: no whole signature for $pem in 20 tries" >&2
    return 1
}
