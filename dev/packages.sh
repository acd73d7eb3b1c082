#!/usr/bin/env bash
# Sourced by the set-up scripts: installs the Debian packages named that are missing.
#
#   install_missing TAG PACKAGE ...   install those not yet installed
#   remove_installed TAG              purge again what install_missing installed in this shell
#
# As root, apt-get installs them under a policy-rc.d that keeps every service from starting,
# and each system service that came with them (dependencies included: dovecot-pop3d brings
# dovecot.service with dovecot-core) is then disabled, so nothing we install runs now or at
# the next boot. A package the machine already had keeps its state, running or not. As any
# other user, the missing packages are named in one line with the command that installs them,
# and install_missing fails. TAG starts each line printed; MIRVO_PROGRESS=1 lets apt name
# each package as it goes.

# What install_missing installed in this shell, dependencies included.
mirvo_installed=()
# SPDX-License-Identifier: MIT

# Every installed package, one a line, sorted.
mirvo_package_list() {
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null |
        awk '$1 == "ii" { print $2 }' | sort
}

# Disables the system services the packages named ship: their init scripts (update-rc.d also
# removes the systemd links of a unit of the same name) and their systemd units. Works without
# a running systemd, as in a container or a chroot.
mirvo_disable_services() {
    local tag=$1 p f name
    shift
    local scripts=() units=()
    for p in "$@"; do
        while IFS= read -r f; do
            name=${f##*/}
            case $f in
            /etc/init.d/*) [[ -f $f && -x $f ]] && scripts+=("$name") ;;
            # A template (name@.service) is enabled per instance only, never by a package.
            /lib/systemd/system/*@.* | /usr/lib/systemd/system/*@.*) ;;
            /lib/systemd/system/*.service | /lib/systemd/system/*.socket | \
                /lib/systemd/system/*.timer | /lib/systemd/system/*.path | \
                /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
                /usr/lib/systemd/system/*.timer | /usr/lib/systemd/system/*.path)
                [[ -f $f ]] && units+=("$name") ;;
            esac
        done < <(dpkg-query -L "$p" 2>/dev/null)
    done
    ((${#scripts[@]} + ${#units[@]})) || return 0
    echo "$tag: leaving the services installed with them disabled: ${scripts[*]} ${units[*]}" >&2
    local status=0
    for name in "${scripts[@]}"; do
        PATH=$PATH:/usr/sbin:/sbin update-rc.d "$name" disable >/dev/null || status=1
    done
    for name in "${units[@]}"; do
        if command -v systemctl >/dev/null; then
            if [[ -d /run/systemd/system ]]; then
                systemctl --quiet disable "$name" || status=1
            else
                systemctl --root=/ --quiet disable "$name" || status=1
            fi
        elif command -v deb-systemd-helper >/dev/null; then
            deb-systemd-helper disable "$name" >/dev/null 2>&1 || status=1
        fi
    done
    ((status == 0)) || echo "$tag: could not disable every one of them" >&2
    return "$status"
}

install_missing() {
    local tag=$1 p
    shift
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    if ((EUID != 0)); then
        echo "$tag: missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "$tag: installing ${missing[*]}" >&2
    local apt_quiet=-qq
    [[ ${MIRVO_PROGRESS:-0} == 1 ]] && apt_quiet=-q
    local before
    before=$(mirvo_package_list)
    local policy=/usr/sbin/policy-rc.d made_policy=0 rc=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && made_policy=1
    fi
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y "$apt_quiet" \
          -o DPkg::Lock::Timeout=120 "${missing[@]}"; } >&2 || rc=$?
    local added=()
    mapfile -t added < <(comm -13 <(printf '%s\n' "$before") <(mirvo_package_list))
    mirvo_installed+=("${added[@]}")
    ((${#added[@]} == 0)) || mirvo_disable_services "$tag" "${added[@]}" || true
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

remove_installed() {
    local tag=$1
    ((${#mirvo_installed[@]})) || return 0
    echo "$tag: removing what it installed: ${mirvo_installed[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 \
        "${mirvo_installed[@]}" >&2 || { echo "$tag: apt-get purge failed" >&2; return 1; }
    mirvo_installed=()
}

# Run rather than sourced: say what it is for.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    case ${1:-} in
    -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "packages.sh: unknown argument ${1:-(none)}: it is sourced by the other scripts (packages.sh --help)" >&2; exit 2 ;;
    esac
fi
