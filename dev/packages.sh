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
    # The proxies' packages enable system services; the tests start private instances of
    # their own (dev/proxies.sh), so those services are switched off again at once.
    for p in "${missing[@]}"; do
        case $p in
        dante-server) disable_service "$tag" danted ;;
        tinyproxy) disable_service "$tag" tinyproxy ;;
        esac
    done
}

# Leaves the system service $2 disabled and stopped (it never started: see policy-rc.d above).
disable_service() {
    local tag=$1 service=$2
    if command -v systemctl >/dev/null 2>&1; then
        systemctl disable "$service" >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1; then
        update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
    if command -v invoke-rc.d >/dev/null 2>&1; then
        invoke-rc.d "$service" stop >/dev/null 2>&1 || true
    fi
    echo "$tag: the $service system service is left disabled" >&2
}
