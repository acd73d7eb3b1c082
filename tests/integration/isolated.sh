#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, where no interface is up and no
# route leaves the machine: a name lookup fails at once and no query reaches a DNS server.
# Exits 77 (skipped) where this system cannot make such a namespace.
#   isolated.sh PROGRAM [ARGS...]
unshare -rn true 2>/dev/null || { echo "isolated.sh: no network namespace can be made here"; exit 77; }
# SPDX-License-Identifier: MIT
exec unshare -rn "$@"
