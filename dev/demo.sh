#!/usr/bin/env bash
# The main job: builds the project, starts a private Dovecot on loopback, and lets automate
# log in, list the mailbox and retrieve a message through the Mirvo.Pop3Mail control.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVO_BUILD:-$root/build}
bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVO_TESTS=OFF

dir=$(mktemp -d /tmp/mirvo-demo.XXXX)
trap 'bash "$root/dev/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
port=$(bash "$root/dev/dovecot.sh" port)
bash "$root/dev/dovecot.sh" start "$dir" "$port" >/dev/null

sed "s/@PORT@/$port/" "$root/dev/example.automate" >"$dir/example.automate"
export AUTOMATION_REGISTRY=$build/registry
"$build/bin/automate" "$dir/example.automate"
