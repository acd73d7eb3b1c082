#!/usr/bin/env bash
# Writes the seeds of every fuzz target, made from tests/data, into one folder per target
# (emptied first). dev/fuzz.sh starts its runs from them; the fuzz.replay_* tests replay them.
#
#   dev/fuzz-seeds.sh SEEDS_DIR FUZZ_SEEDS_PROGRAM
#
# FUZZ_SEEDS_PROGRAM is the build's fuzz/fuzz_seeds, which writes the seeds that come from
# the code rather than from tests/data.
set -euo pipefail
# SPDX-License-Identifier: MIT
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# == 2)) || { echo "fuzz-seeds: usage: dev/fuzz-seeds.sh SEEDS_DIR FUZZ_SEEDS_PROGRAM" >&2; exit 2; }
seeds=$1
program=$2
[[ -x $program ]] || { echo "fuzz-seeds: no program $program" >&2; exit 2; }
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_reception,fuzz_message,fuzz_decode,fuzz_variant,fuzz_registry,fuzz_property_bag} \
    "$seeds"/{fuzz_typelib,fuzz_window_description}
login='+OK ready\r\n+OK\r\n+OK Logged in.\r\n'
wire() { sed -e 's/\r$//' -e 's/$/\r/' "$1"; }
for eml in "$root"/tests/data/mail/*.eml; do
    name=$(basename "$eml" .eml)
    wire "$eml" >"$seeds/fuzz_message/$name"
    wire "$eml" >"$seeds/fuzz_decode/$name"
    # RETR (command 1), whole and in arrivals seeded by 7; announcing a large size as well,
    # which has the lines that begin with "--" noted while the message arrives.
    for split in '\x00' '\x07'; do
        for size in '' 2000000; do
            { printf "\\x01$split$login+OK ${size:-message follows}\\r\\n"; wire "$eml" | sed 's/^\./../'
              printf '.\r\n'; } >"$seeds/fuzz_reception/retr-$name-${split:2}${size:+-large}"
        done
    done
done
for eml in "$root"/tests/data/decode/*.eml; do
    wire "$eml" >"$seeds/fuzz_decode/$(basename "$eml" .eml)"
done
printf "\\x00\\x03$login+OK 2 320\\r\\n" >"$seeds/fuzz_reception/stat"
printf "\\x02\\x05$login+OK 2 messages\\r\\n1 120\\r\\n2 200\\r\\n.\\r\\n" >"$seeds/fuzz_reception/list"
printf "\\x03\\x00$login+OK message 1 deleted\\r\\n" >"$seeds/fuzz_reception/dele"
printf "\\x44\\x00$login+OK bye\\r\\n" >"$seeds/fuzz_reception/quit-close"
printf "\\x8f\\x01+OK ready\\r\\n-ERR no\\r\\n" >"$seeds/fuzz_reception/refused-timer"
printf "\\x05\\x02$login+OK\\r\\n1 whqtswO00WBw418f9t5JxYwZ\\r\\n2 QhdPYR:00WBw1Ph7x7\\r\\n.\\r\\n" \
    >"$seeds/fuzz_reception/uidl"
printf "\\x06\\x00$login+OK\\r\\nFrom: a\\r\\nSubject: b\\r\\n\\r\\nfirst line\\r\\n.\\r\\n" >"$seeds/fuzz_reception/top"
printf "\\x07\\x00$login+OK\\r\\n" >"$seeds/fuzz_reception/noop"
printf "\\x08\\x00$login+OK maildrop has 2 messages\\r\\n" >"$seeds/fuzz_reception/rset"
printf "\\x09\\x03$login+OK\\r\\nTOP\\r\\nUSER\\r\\nUIDL\\r\\nSASL PLAIN\\r\\n.\\r\\n" >"$seeds/fuzz_reception/capa"
for script in "$root"/tests/data/automate/*.automate; do
    # The values a script sets are what a host saves.
    sed -n 's/^set \([A-Za-z]*\) \(.*\)$/\1=\2/p' "$script" \
        >"$seeds/fuzz_property_bag/$(basename "$script" .automate)"
    sed -n 's/^set [A-Za-z]* \(.*\)$/\1/p' "$script" | while read -r value; do
        for pair in '\x05\x02' '\x05\x03' '\x05\x01' '\x05\x04'; do
            printf "$pair%s" "$value" >"$seeds/fuzz_variant/$(printf '%s' "$pair$value" | md5sum | cut -c1-12)"
        done
    done
done
printf 'User="alice"\nPassword="s\\r\\nPASS x"\nPopPort=0\nConnectionTimeOut=True\n' \
    >"$seeds/fuzz_property_bag/odd-values"
cp "$root/tests/data/fuzz/registry" "$seeds/fuzz_registry/registry"
"$program" "$seeds/fuzz_typelib/mirvo.tlb"
cp "$root/client/FrmLumaret.ui" "$seeds/fuzz_window_description/"
