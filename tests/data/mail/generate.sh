#!/usr/bin/env bash
# Writes the corpus messages that are too large to keep in the repository, each with its
# expected events (format: README.md in this folder). Output is the same on every run.
#
#   tests/data/mail/generate.sh OUTDIR
#
#   parts-10000.eml   multipart/mixed with 10,000 parts: text parts, attachments with a
#                     file name, empty parts, parts without a header block whose text starts
#                     with the boundary text; lines beginning with "."; preamble and epilogue
#   lines-1mb.eml     a header field and body lines of 1 MiB, one beginning with ".", one with
#                     the delimiter text; the last part has no close delimiter and no line end
set -euo pipefail
export LC_ALL=C
case ${1:-} in
-h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
"") echo "generate.sh: no OUTDIR (usage: generate.sh OUTDIR)" >&2; exit 2 ;;
-*) echo "generate.sh: unknown option $1 (usage: generate.sh OUTDIR)" >&2; exit 2 ;;
esac
out=$1
mkdir -p "$out"

# $1 copies of the character $2.
repeat() { head -c "$1" /dev/zero | tr '\0' "$2"; }

parts() {
    local eml=$out/parts-10000.eml expected=$out/parts-10000.expected
    {
        printf 'From: Bulk Sender <bulk@example.com>\nTo: alice@example.org\n'
        printf 'Date: Tue, 24 Dec 2024 00:00:00 +0000\nSubject: Ten thousand parts\n'
        printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="p10k"\n\n'
        printf 'preamble line\n'
        awk 'BEGIN {
            for (i = 1; i <= 10000; i++) {
                print "--p10k"
                r = i % 4
                if (r == 0) {
                    print "Content-Type: text/plain\n\npart " i
                } else if (r == 1) {
                    print "Content-Type: application/octet-stream; name=\"f" i ".bin\""
                    print "Content-Disposition: attachment; filename=\"f" i ".bin\"\n"
                    print "AAAA " i "\n.dot " i
                } else if (r == 3) {
                    print "\n--p10k inside " i
                }
            }
        }'
        printf -- '--p10k--\nepilogue\n'
    } >"$eml"
    {
        printf 'MailMessageHeader("Bulk Sender <bulk@example.com>", "", "alice@example.org", '
        printf '"Tue, 24 Dec 2024 00:00:00 +0000", "Ten thousand parts")\n'
        awk 'BEGIN {
            q = "\""
            for (i = 1; i <= 10000; i++) {
                r = i % 4
                if (r == 0) {
                    c = "Content-Type: text/plain\\r\\n"; m = "part " i "\\r\\n"; f = ""
                } else if (r == 1) {
                    c = "Content-Type: application/octet-stream; name=\\\"f" i ".bin\\\"\\r\\n"
                    m = "AAAA " i "\\r\\n.dot " i "\\r\\n"
                    f = "Content-Disposition: attachment; filename=\\\"f" i ".bin\\\"\\r\\n"
                } else if (r == 2) {
                    c = ""; m = ""; f = ""
                } else {
                    c = ""; m = "--p10k inside " i "\\r\\n"; f = ""
                }
                print "MailMessageBody(" q c q ", " q m q ", " q f q ", " i ")"
            }
        }'
    } >"$expected"
}

long_lines() {
    local eml=$out/lines-1mb.eml expected=$out/lines-1mb.expected n=1048576
    local ct2='Content-Type: application/octet-stream; name="one-line.bin"'
    local e_ct2='Content-Type: application/octet-stream; name=\"one-line.bin\"\r\n'
    {
        printf 'From: Long Lines <long@example.com>\nTo: alice@example.org\n'
        printf 'Date: Tue, 24 Dec 2024 00:00:01 +0000\nSubject: Lines of one megabyte\n'
        printf 'X-Long: '
        repeat "$n" A
        printf '\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="mb"\n\n'
        printf -- '--mb\nContent-Type: text/plain\n\n'
        repeat "$n" a
        printf '\n.'
        repeat $((n - 1)) b
        printf '\n--mb'
        repeat $((n - 4)) c
        printf '\n--mb\n%s\n\n' "$ct2"
        repeat "$n" d
    } >"$eml"
    {
        printf 'MailMessageHeader("Long Lines <long@example.com>", "", "alice@example.org", '
        printf '"Tue, 24 Dec 2024 00:00:01 +0000", "Lines of one megabyte")\n'
        printf 'MailMessageBody("Content-Type: text/plain\\r\\n", "'
        repeat "$n" a
        printf '\\r\\n.'
        repeat $((n - 1)) b
        printf '\\r\\n--mb'
        repeat $((n - 4)) c
        printf '\\r\\n", "", 1)\n'
        printf 'MailMessageBody("%s", "' "$e_ct2"
        repeat "$n" d
        printf '\\r\\n", "%s", 2)\n' "$e_ct2"
    } >"$expected"
}

parts
long_lines
