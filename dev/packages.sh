#!/usr/bin/env bash
# Sourced by the set-up scripts: installs the Debian packages named, those not yet installed.
#
#   install_missing TAG PACKAGE ...
#
# TAG starts each line it prints. MIRVO_PROGRESS=1 lets apt name each package as it goes.
install_missing() {
    local tag=$1 p
    shift
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "$tag: installing ${missing[*]}" >&2
    local apt_quiet=-qq
    [[ ${MIRVO_PROGRESS:-0} == 1 ]] && apt_quiet=-q
    # Keep packages from starting system services (Dovecot on the public POP3 ports).
    local policy=/usr/sbin/policy-rc.d made_policy=0 rc=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && made_policy=1
    fi
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y "$apt_quiet" "${missing[@]}"; } >&2 || rc=$?
    ((made_policy)) && rm -f "$policy"
    ((rc == 0)) || { echo "$tag: apt-get failed ($rc)" >&2; return "$rc"; }
}
