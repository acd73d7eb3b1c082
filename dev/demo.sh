#!/usr/bin/env bash
# The main job: installs what building and running the demo needs (only what is missing),
# builds, starts a private Dovecot on loopback with a demo mailbox, prints the account to
# type, and opens Skarvel on it. Closing the window stops Dovecot.
#
#   bash dev/demo.sh              open the window (on a display), or without a display run
#                                 it under Xvfb, drive one session and save a screenshot
#   bash dev/demo.sh --automate   the same mailbox through automate instead of the window
#   bash dev/demo.sh --automate SCRIPT   SCRIPT instead of dev/demo-session.automate;
#                                 @FOLDER@ in it names a folder for attachments, listed after
#
# MIRVO_BUILD picks the build folder (default: build); MIRVO_SCREENSHOT where the screenshot
# goes (default: BUILD/skarvel-demo.png); MIRVO_ATTACHMENTS the folder a script's @FOLDER@
# names (default: a new BUILD/demo-attachments.XXXX).
set -euo pipefail
# SPDX-License-Identifier: MIT
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MIRVO_BUILD:-$root/build}
mode=window
script=$root/dev/demo-session.automate
case ${1:-} in
"") ;;
--automate)
    mode=automate
    if [[ -n ${2:-} ]]; then
        [[ -f $2 ]] || { echo "demo: no such script: $2" >&2; exit 2; }
        script=$(realpath "$2")
        shift
    fi
    ;;
-h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
*) echo "demo: unknown argument $1" >&2; sed -n '6,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "demo: one argument at most, not: $*" >&2; exit 2; }

headless=0
if [[ $mode == window && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    headless=1
    echo "demo: no display (DISPLAY is not set): Skarvel will run under Xvfb, a session is" \
         "driven for you and a screenshot saved" >&2
fi
# The demo's own server; the headless run's X server, clicks and screenshot.
extra="dovecot-pop3d"
((headless)) && extra+=" xvfb xdotool imagemagick"
MIRVO_EXTRA_PACKAGES=$extra MIRVO_PROGRESS=1 \
    bash "$root/dev/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVO_TESTS=OFF

dir=$(mktemp -d /tmp/mirvo-demo.XXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    bash "$root/dev/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true
}
trap cleanup EXIT

# A fresh password every run: the server is private, but nothing fixed should open it.
password=$(LC_ALL=C tr -dc 'a-z0-9' </dev/urandom | head -c 10 || true)
port=$(bash "$root/dev/dovecot.sh" port)
echo "demo: starting a private Dovecot on 127.0.0.1:$port (its test mailboxes take a few seconds)" >&2
DOVECOT_DEMO_PASSWORD=$password bash "$root/dev/dovecot.sh" start "$dir" "$port" >/dev/null
export AUTOMATION_REGISTRY=$build/registry

cat <<MSG

  Private POP3 server on 127.0.0.1, port $port (it stops when the demo ends)
  Account: demo   Password: $password   Server: 127.0.0.1   Port: $port
MSG
if [[ $mode == window ]]; then
    cat <<MSG
  Type into the window:
    pop name (before @):   demo
    Password:              $password
    pop3 server (after @): 127.0.0.1
  then press Connect, LIST, and RETR with a message number (1 to 4).

MSG
fi

if [[ $mode == automate ]]; then
    attachments=""
    if grep -q '@FOLDER@' "$script"; then
        if [[ -n ${MIRVO_ATTACHMENTS:-} ]]; then
            mkdir -p "$MIRVO_ATTACHMENTS"
            attachments=$(realpath "$MIRVO_ATTACHMENTS")
        else
            attachments=$(mktemp -d "$build/demo-attachments.XXXX")
        fi
    fi
    sed -e "s/@PORT@/$port/" -e "s/@PASSWORD@/$password/" -e "s|@FOLDER@|$attachments|" \
        "$script" >"$dir/session.automate"
    "$build/bin/automate" "$dir/session.automate"
    if grep -q '@FOLDER@' "$script"; then
        echo "demo: saved in $attachments:" >&2
        ls -l "$attachments" >&2
    fi
    exit
fi

if ((!headless)); then
    echo "demo: opening Skarvel; close its window to stop the server" >&2
    "$build/bin/skarvel" --pop-port "$port"
    exit
fi

# No display: a private X server, one session clicked and typed as a person would, a picture.
shot=${MIRVO_SCREENSHOT:-$build/skarvel-demo.png}
exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for ((i = 0; i < 100; i++)); do
    [[ -s $dir/display ]] && break
    sleep 0.1
done
[[ -s $dir/display ]] || { cat "$dir/xvfb.log" >&2; echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$dir/display")
echo "demo: Xvfb on display $DISPLAY" >&2

"$build/bin/skarvel" --pop-port "$port" >"$dir/skarvel.log" 2>&1 &
pids+=($!)
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Lumaret$' | head -n1) || true
[[ -n $window ]] || { cat "$dir/skarvel.log" >&2; echo "demo: the window did not open" >&2; exit 1; }

# Widget places are those of the window's description (twips / 15).
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
type_into() { click "$1" "$2"; xdotool key ctrl+a; xdotool type --delay 20 "$3"; sleep 0.2; }
step() { echo "demo: $*" >&2; }

step "logging in as demo"
type_into 390 50 demo               # TextName
type_into 390 114 "$password"       # TextPass
type_into 390 178 127.0.0.1         # TextPopServer
click 56 124                        # Connect
# The first session of a fresh mailbox is the slow one; wait for the server to log it in.
for ((i = 0; i < 150; i++)); do
    grep -q 'Login: user=<demo>' "$dir/dovecot.log" 2>/dev/null && break
    sleep 0.1
done
sleep 1
step "LIST"
click 282 68                        # LIST
sleep 1
for n in 2 3; do
    step "RETR $n"
    type_into 196 106 "$n"          # Text1
    click 282 116                   # RETR
    sleep 1
done
step "selecting the first retrieved message"
click 200 212                       # first row of List1
sleep 1
import -window "$window" "$shot"
step "closing the connection"
click 56 172                        # Close
sleep 1
echo "demo: screenshot saved to $shot" >&2
# The server's own account of the session.
grep 'pop3(demo)' "$dir/dovecot.log" | grep -o 'Disconnected: .*' | tail -n1 |
    sed 's/^/demo: dovecot says: /' >&2 || true
