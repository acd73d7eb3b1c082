#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the certificates the Schannel tests need into $1, made fresh for each run: a private
# CA, and server certificates for localhost/127.0.0.1 that are good, expired, self-signed, for
# another name, with a small key, issued by a certificate that is no CA, or sent with the CA.
set -euo pipefail
# shellcheck source=dev/cert-signature.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../dev" && pwd)/cert-signature.sh"
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
log=openssl.log
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
san='subjectAltName=DNS:localhost,IP:127.0.0.1'
fail() { cat "$log" >&2; echo "tls_certs.sh: making $1 failed" >&2; exit 1; }

signed ca.pem openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Mirvo Windows test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>"$log" || fail ca

# leaf NAME CN SAN ISSUER [KEYOPTS...]: a server certificate signed by ISSUER.
# EXTENSIONS, DIGEST and KEYOPTS default to a server's, sha256 and P-256.
leaf() {
    local name=$1 cn=$2 names=$3 issuer=$4
    shift 4
    local extensions=${EXTENSIONS:-basicConstraints=CA:FALSE$'\n'extendedKeyUsage=serverAuth}
    local key=("${ec[@]}")
    [[ $# -gt 0 ]] && key=("$@")
    printf '%s\n%s\n' "$names" "$extensions" >"$name.ext"
    { openssl req -new "${key[@]}" -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" &&
        signed "$name.pem" openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
            -"${DIGEST:-sha256}" -days 2 -extfile "$name.ext" -out "$name.pem"; } 2>>"$log" ||
        fail "$name"
}
leaf server localhost "$san" ca
leaf other other.example 'subjectAltName=DNS:other.example' ca
leaf smallkey localhost "$san" ca -newkey rsa:1024 -nodes
leaf notca localhost "$san" server
DIGEST=sha1 leaf sha1 localhost "$san" ca
EXTENSIONS='basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth' leaf clientonly localhost "$san" ca
# An intermediate CA whose key may sign nothing but data, and a server certificate it issued.
EXTENSIONS='basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature' leaf cannotsign "Signs nothing" "" ca
leaf signedbadly localhost "$san" cannotsign

# Valid in 2020 only: `openssl ca` is the tool that sets dates in the past.
mkdir -p db
: >db/index.txt
printf '1000\n' >db/serial
cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $dir/db/index.txt
serial = $dir/db/serial
new_certs_dir = $dir/db
default_md = sha256
unique_subject = no
policy = any
copy_extensions = none
[any]
commonName = supplied
[server]
$san
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
# dated NAME START END: a server certificate valid from START to END only.
dated() {
    { openssl req -new "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=localhost" &&
        signed "$1.pem" openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
            -startdate "$2" -enddate "$3" -extensions server -notext; } 2>>"$log" >/dev/null ||
        fail "$1"
}
dated expired 20200101000000Z 20200201000000Z
dated future 20990101000000Z 20990201000000Z

signed selfsigned.pem openssl req -x509 "${ec[@]}" -keyout selfsigned.key -out selfsigned.pem -days 2 -subj "/CN=localhost" \
    -addext "$san" -addext basicConstraints=CA:FALSE 2>>"$log" || fail selfsigned

# What each server sends: its certificate, and the issuers named here after it.
for name in server other smallkey expired future selfsigned sha1 clientonly; do
    cp "$name.pem" "$name.chain"
done
cat notca.pem server.pem >notca.chain
cat signedbadly.pem cannotsign.pem >signedbadly.chain
cp server.key withca.key
cat server.pem ca.pem >withca.chain
for name in ca server; do openssl x509 -in "$name.pem" -outform DER -out "$name.der"; done
rm -f ./*.csr ./*.ext ./*.srl
