# SPDX-License-Identifier: MIT
# Sourced by the scripts that make certificates for the tests (dev/dovecot.sh,
# tests/windows/tls/tls_certs.sh).
#
# An ECDSA signature is two numbers, r and s; about one P-256 signature in 128 has one of them
# a byte shorter than the curve's 32 bytes. Wine's certificate check reads such a signature as
# bad, so a test under Wine would fail at random: these scripts sign again until both are whole.

# full_ecdsa_signature PEM: false when the certificate's ECDSA signature has an r or s shorter
# than 32 bytes; true for any other signature.
full_ecdsa_signature() {
    local text hex lr ls
    text=$(openssl x509 -in "$1" -noout -text) || return 1
    [[ $text == *"Signature Algorithm: ecdsa-with-"* ]] || return 0
    # SEQUENCE { INTEGER r, INTEGER s } in hex: 30 LEN 02 LEN(r) r... 02 LEN(s) s...
    hex=$(sed -n '/Signature Value:/,$p' <<<"$text" | sed 1d | tr -d ' :\n')
    lr=$((16#${hex:6:2}))
    ls=$((16#${hex:$((10 + 2 * lr)):2}))
    ((lr >= 32 && ls >= 32))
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
