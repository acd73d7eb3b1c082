#!/usr/bin/env bash
# Installs a Release build into a temporary prefix and moves the prefix elsewhere (nothing may
# depend on where it was installed); registers the control in that installation's system
# registry; builds examples/ against the installation only, once through its CMake package
# and once through pkg-config; and fetches message 1 from a private Dovecot with each build.
#   prefix-example.sh SOURCE BUILD WORK
set -euo pipefail
# SPDX-License-Identifier: MIT
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/home"
state=$work/dovecot.state
trap 'bash "$src/tests/integration/dovecot-fixture.sh" stop "$state"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/installed" >"$work/install.log"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
control=$(find "$prefix" -name libmirvo.so)
pcdir=$(dirname "$(find "$prefix" -name mirvo-platform.pc)")

# Hosts see the installation only: no build registry, an empty home, no overrides.
export HOME=$work/home
unset AUTOMATION_REGISTRY AUTOMATION_SYSTEM_REGISTRY XDG_DATA_HOME
out=$("$prefix/bin/regctl" register --system "$control")
[[ $out == "registered $control in $prefix/share/automation/registry" ]] || fail "regctl: $out"
[[ ! -e $HOME/.local ]] || fail "the user's registry was written"
[[ $("$prefix/bin/regctl" list) == "" ]] || fail "the user's registry is not empty"
"$prefix/bin/regctl" list --system | grep -q "^Mirvo.Pop3Mail {.*} $control\$" ||
    fail "not in the system registry: $("$prefix/bin/regctl" list --system)"

# Every public header compiles from the installation alone.
for header in "$prefix"/include/mirvo/platform/*.h; do
    echo "#include <platform/${header##*/}>"
done | g++ -std=c++20 -fsyntax-only -I"$prefix/include/mirvo" -x c++ - ||
    fail "an installed header needs one that is not installed"

# The example, out of tree, by find_package(Mirvo) and by pkg-config.
cmake -S "$src/examples" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/example.log" 2>&1 &&
    cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the example did not build with find_package(Mirvo)"; }
grep -qF -- "-- Mirvo 11.0; the control: $control" "$work/example.log" ||
    fail "find_package(Mirvo) does not name the installed control"
export PKG_CONFIG_PATH=$pcdir
[[ $(pkg-config --modversion mirvo-platform) == 11.0 ]] || fail "pkg-config version"
# With pkg-config's flags alone: they carry the run path, so it runs without LD_LIBRARY_PATH.
# shellcheck disable=SC2046
g++ -std=c++20 -O1 "$src/examples/fetch.cpp" -o "$work/fetch-pkgconfig" \
    $(pkg-config --cflags --libs mirvo-platform) ||
    fail "the example did not build with pkg-config"
unset LD_LIBRARY_PATH

# The password is taken from the environment only, never from the command line.
status=0
env -u MIRVO_PASSWORD "$work/example/mirvo-fetch" 127.0.0.1 1 alice secret >/dev/null 2>&1 || status=$?
((status == 2)) || fail "a password on the command line was not refused ($status)"

bash "$src/tests/integration/dovecot-fixture.sh" start "$state"
read -r _ port _ <"$state"
for host in "$work/example/mirvo-fetch" "$work/fetch-pkgconfig"; do
    echo "== $host"
    status=0
    MIRVO_PASSWORD=secret "$host" 127.0.0.1 "$port" alice 1 >"$work/out" 2>&1 || status=$?
    cat "$work/out"
    ((status == 0)) || fail "exit status $status"
    grep -qx 'PopMessage: \[Connected \] \[-1\] \[-1\]' "$work/out" || fail "no login"
    count=$(sed -n 's/^PopMessage: \[STAT\] \[\([0-9]*\)\] \[[0-9]*\]$/\1/p' "$work/out")
    ((${count:-0} > 0)) || fail "no STAT with messages"
    [[ $(grep -c '^PopMessage: \[LIST\]' "$work/out") == "$count" ]] ||
        fail "not one LIST line per message"
    grep -qxF 'MailMessageHeader: [Alice Example <alice@example.org>] [] [Bob Example <bob@example.net>] [Mon, 02 Dec 2024 09:15:00 +0100] [Lunch on Friday]' \
        "$work/out" || fail "not message 1's header"
    grep -q '^MailMessageBody: \[Text/Plain\] \[Hi Bob,' "$work/out" || fail "not message 1's body"
    ! grep -q '^Error:' "$work/out" || fail "an Error event"
done
echo "the example host, built against the installed package, fetched message 1"
