#!/usr/bin/env bash
# The kit's HTML report opened in Debian's Chromium, headless: the page must
# load as written (its heading and its verdict in the browser's DOM), and
# the screenshot must show it: not blank, the green of the passed checks
# over a good part of it, the red of a failure nowhere.
# Usage: report-in-browser.sh SIMULATOR CONFORM TRAFFIC.scn WORKDIR
set -euo pipefail
simulator=$1 conform=$2 traffic=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then echo "no chromium: run tools/setup.sh"; exit 1; fi

"$simulator" --port 0 --port-file "$work/port" --quiet --scenario "$traffic" > "$work/sim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
status=0
"$conform" --tcp "127.0.0.1:$(cat "$work/port")" --answer-wait 1 --ack-timeout 3 --settle 1.5 --phase-time 5 \
  --quiet --html "$work/report.html" > "$work/conform.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/conform.out"; echo "the kit did not pass the simulator: $status"; exit 1; }

flags=(--headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/profile")
timeout 60 "$browser" "${flags[@]}" --dump-dom "file://$work/report.html" > "$work/dom.html" 2> "$work/browser.err"
grep -q "Conformance of the exchange at 127.0.0.1" "$work/dom.html" || { echo "the page did not load"; exit 1; }
grep -q "PASSED: " "$work/dom.html" || { echo "no verdict in the page"; exit 1; }
timeout 60 "$browser" "${flags[@]}" --window-size=1280,1400 --screenshot="$work/report.png" \
  "file://$work/report.html" 2>> "$work/browser.err"

python3 - "$work/report.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
at, idat, width = 8, b"", 0
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6), "unexpected PNG form"
        step = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
raw = zlib.decompress(idat)
stride = width * step
rows, previous, at = [], bytearray(stride), 0
for _ in range(height):
    kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
    at += 1 + stride
    for i in range(stride):
        a = line[i - step] if i >= step else 0
        b = previous[i]
        c = previous[i - step] if i >= step else 0
        if kind == 1: line[i] = (line[i] + a) & 255
        elif kind == 2: line[i] = (line[i] + b) & 255
        elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    previous = line
colours, green, red, total = set(), 0, 0, 0
for line in rows[::4]:
    for x in range(0, stride, step * 4):
        pixel = tuple(line[x:x + 3])
        colours.add(pixel)
        total += 1
        green += pixel == (0xD7, 0xF5, 0xD7)
        red += pixel == (0xF8, 0xD0, 0xD0)
print(f"{width}x{height}, {len(colours)} colours, {100 * green / total:.0f}% passed-green, {red} failed-red samples")
assert len(colours) > 20, "the screenshot is nearly blank"
assert green > total // 10, "the checks' rows are not there"
assert red == 0, "a failed check shows"
PY
