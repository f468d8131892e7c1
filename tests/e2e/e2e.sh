#!/usr/bin/env bash
# The real program in a real X window (Xvfb, no window manager), against the stand-in service,
# driven by xdotool and checked pixel by pixel on screenshots.
# usage: e2e.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
# xdotool types the Polish letters only in a UTF-8 locale
export LC_ALL=C.UTF-8
build=$1 top=$2
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

start_xvfb || { echo "cannot start Xvfb"; exit 1; }
pids+=("$xvfb_pid")
# Keys for the Polish letters typed below. Without them xdotool maps a spare key for each
# letter and takes it back at once, and a busy program reads the key after it is gone.
xmodmap -e 'keycode 93 = oacute Oacute' -e 'keycode 97 = nacute Nacute'

log="$work/requests.log"; : >"$log"
start_standin "$build/pogoda-standin" "$log" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini" 2

launch main "$work/run" QT_QPA_PLATFORM=xcb || { echo "no window"; cat "$work/main.err"; exit 1; }

# white pixels where the entry's text is drawn (its caret sits at the left edge, outside)
entry_ink() { shot; im convert "$work/shot.png" -crop 110x22+630+14 -fx 'r>0.7&&g>0.7&&b>0.7' -format '%[fx:round(mean*w*h)]' info:; }
entry_has_text() { [ "$(entry_ink)" -gt 20 ]; }
entry_is_empty() { [ "$(entry_ink)" -eq 0 ]; }
# white pixels in the city header, left of the search box
header_ink() { shot; im convert "$work/shot.png" -crop 480x42+20+4 -fx 'r>0.7&&g>0.7&&b>0.7' -format '%[fx:round(mean*w*h)]' info:; }
requests() { wc -l <"$log"; }

# Start-up: the bar, Konin's panel, both requests made before the window showed.
check "start-up paints the top bar" pixel_is 5 45 2C3A47
check "start-up paints Konin's panel" pixel_is 5 60 227093
check "the entry shows the placeholder" entry_has_text
check "Konin was asked for twice" [ "$(grep -c 'q=Konin&' "$log")" -eq 2 ]

# The button before the entry was ever touched looks up the placeholder itself.
click 765 25
check "the not-found box comes" wait_for 5 box_open
check "the placeholder was looked up" grep -q 'q=Szukaj%20miasta&' "$log"
geometry=$(xdotool getwindowgeometry "$(box)" 2>/dev/null)
check "the box is centred over the window" grep -q 'Position: 2[0-9][0-9],1[0-9][0-9]' <<<"$geometry"
xdotool key Return
check "Return closes the box" wait_for 5 box_closed
check "the header shows the name, the panel stays Konin's" pixel_is 5 60 227093
check "the header shows the name" [ "$(header_ink)" -gt 20 ]

# Focus: a click clears; leaving empty brings the placeholder back; coming back clears again.
click 680 25
check "a click into the entry clears it" wait_for 3 entry_is_empty
# The button then looks up the emptied entry: the click leaves the focus where it was.
before=$(requests)
click 765 25
check "the emptied entry: the not-found box comes" wait_for 5 box_open
xdotool key Return
check "the emptied entry: the box closes" wait_for 5 box_closed
sent=$(tail -n +$((before + 1)) "$log"); echo "# sent: $sent"
# q= is not found, so the lookup stops after its first request
check "the emptied entry: one request, with q=" \
  [ "$sent" = "GET /data/2.5/weather?q=&appid=$sample_key&lang=pl" ]
check "the emptied entry: the header shows an empty name" [ "$(header_ink)" -eq 0 ]
xmessage -geometry 200x40+0+600 other >/dev/null 2>&1 &
other_pid=$!; pids+=("$other_pid")
other=$(timeout 10 xdotool search --sync --onlyvisible --name '^xmessage$' | head -n1)
xdotool windowfocus "$other"
check "leaving it empty brings the placeholder back" wait_for 3 entry_has_text
xdotool windowfocus "$win"
check "coming back to the window clears it" wait_for 3 entry_is_empty
xdotool type --delay 20 "Gdańsk"
xdotool windowfocus "$other"; sleep 0.3
xdotool windowfocus "$win"
check "typed text is cleared on coming back" wait_for 3 entry_is_empty

# Return in the entry starts nothing.
before=$(requests)
xdotool type --delay 20 "Gdańsk"; xdotool key Return; sleep 1
check "Return starts no lookup" [ "$(requests)" -eq "$before" ]

# A search.
before=$(requests)
search "Zielona Góra"
check "the search paints the new panel" wait_for 5 pixel_is 5 60 FFBA19
check "the service got the encoded name twice" \
  [ "$(tail -n +$((before + 1)) "$log" | grep -c '^GET /data/2.5/weather?q=Zielona%20G%C3%B3ra&appid=[0-9a-f]*&lang=pl$')" -eq 2 ]
check "the entry still holds the name" entry_has_text
shot; cp "$work/shot.png" "$build/e2e-search.png"
# The focus stayed in the entry through the search, so coming back clears it.
xdotool windowfocus "$other"; sleep 0.3
xdotool windowfocus "$win"
check "after a search, coming back to the window clears the entry" wait_for 3 entry_is_empty

# A failed search says so and the program goes on.
for city in test-html test-hang; do
  search "$city"
  check "$city brings the failure box" wait_for 8 box_open
  xdotool key Return
  check "$city: the box closes" wait_for 5 box_closed
  check "$city: the program is alive" kill -0 "$app"
done
check "each failure is one line on stderr" [ "$(grep -c '^pogoda: search failed: ' "$work/main.err")" -eq 2 ]
check "the hang is reported as a time-out" grep -q 'did not answer within 2 s' "$work/main.err"
check "stderr never shows the key" bash -c "! grep -q $sample_key '$work/main.err'"
search "Gdańsk"
check "a search after the failures works" wait_for 5 pixel_is 5 60 60789E
# A click on the button left the focus in the entry: Space types there and starts nothing.
sleep 0.5; before=$(requests)
xdotool key space; sleep 1
check "after a search, Space starts nothing" [ "$(requests)" -eq "$before" ]
before=$(requests)
xdotool key Return; sleep 1
check "after a search, Return starts nothing" [ "$(requests)" -eq "$before" ]

# By keyboard: Tab to the entry, a city, Tab to the button, Space. The ring shows only while
# the button has the focus.
ring() { pixel_is 750 25 FFBA19 && pixel_is 779 25 FFBA19 && pixel_is 765 10 FFBA19; }
no_ring() { pixel_is 750 25 2C3A47 && pixel_is 765 10 2C3A47; }
check "no ring while the entry has the focus" no_ring
xdotool key Tab; sleep 0.3
check "Tab from the entry to the button: the ring shows" ring
xdotool key Tab; sleep 0.3
check "Tab from the button back to the entry clears it" wait_for 3 entry_is_empty
check "the ring goes with the focus" no_ring
before=$(requests)
xdotool type --delay 20 "Poznań"; xdotool key Tab; sleep 0.3
shot; cp "$work/shot.png" "$build/e2e-keyboard.png"
xdotool key Return; sleep 1
check "Return on the button starts nothing" [ "$(requests)" -eq "$before" ]
xdotool key space
check "Space on the button looks up the typed city" wait_for 5 pixel_is 5 60 FFBA19
check "with two requests" [ "$(tail -n +$((before + 1)) "$log" | grep -c '^GET /data/2.5/weather?q=Pozna%C5%84&')" -eq 2 ]
check "and the entry still holds it" entry_has_text
# after that, a click on the button still leaves the focus in the entry (one Tab from there
# reaches the button)
search "Gdańsk"
check "a click search after the keyboard one works" wait_for 5 pixel_is 5 60 60789E
check "the click left the focus in the entry: no ring" no_ring
xdotool key Tab; sleep 0.3
check "the click left the focus in the entry: one Tab reaches the button" ring
# The hang, silent on the kept connection for half its limit, went out once more on a new
# one; giving up drops a connection. Every other request reused one.
connections=$(curl -s "http://127.0.0.1:$standin_port/stats" | sed 's/.*"connections":\([0-9]*\).*/\1/')
check "the hang was asked twice" [ "$(grep -c 'q=test-hang&' "$log")" -eq 2 ]
check "one connection, one for the hang's second asking, one after its time-out" \
  [ "$connections" -eq 3 ]

# The same program over HTTPS, trusting a throwaway authority through SSL_CERT_FILE.
kill "$app"; wait "$app" 2>/dev/null
"$top/tools/test-ca" "$work/ca" || { echo "cannot make the certificates"; exit 1; }
start_standin "$build/pogoda-standin" "$work/tls.log" --tls "$work/ca/localhost.pem" \
  "$work/ca/key.pem" || { echo "cannot start the HTTPS stand-in"; exit 1; }
pids+=("$standin_pid")
write_settings "$work/run/pogoda.ini" "https://localhost:$standin_port"
launch tls "$work/run" QT_QPA_PLATFORM=xcb SSL_CERT_FILE="$work/ca/ca.pem"
check "over HTTPS, start-up paints Konin's panel" wait_for 5 pixel_is 5 60 227093
search "Gdańsk"
check "over HTTPS, a search paints its panel" wait_for 5 pixel_is 5 60 60789E
check "over HTTPS, both searches went to the service" [ "$(grep -c 'q=Gda%C5%84sk&' "$work/tls.log")" -eq 2 ]
check "over HTTPS, nothing on stderr" [ ! -s "$work/tls.err" ]

finish e2e
