#!/usr/bin/env python3
"""check_png.py FILE: the PNG that rsvg-convert drew from pbx_trace's picture
is a real, non-blank image: it decodes, is as wide as the picture, and holds
the link band's green and red and the bars' blue beside the white page."""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        sys.exit('not a PNG')
    at, idat, width, height, colour = 8, b'', 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour = struct.unpack('>IIBB', body[:10])
            if depth != 8 or colour not in (2, 6):
                sys.exit('unexpected PNG form: depth %d colour %d' % (depth, colour))
        elif kind == b'IDAT':
            idat += body
        at += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if filt == 1:
                line[i] = (line[i] + a) & 255
            elif filt == 2:
                line[i] = (line[i] + b) & 255
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def main():
    width, height, channels, rows = pixels(sys.argv[1])
    counts = {}
    for row in rows:
        for x in range(0, len(row), channels):
            rgb = row[x:x + 3]
            counts[rgb] = counts.get(rgb, 0) + 1
    total = width * height
    white = counts.get(b'\xff\xff\xff', 0)
    wanted = {'link up (green)': b'\x2c\xa0\x2c', 'link down (red)': b'\xd6\x27\x28', 'calls (blue)': b'\x1f\x77\xb4'}
    print('%dx%d, %d colours, %.1f%% not white' % (width, height, len(counts), 100.0 * (total - white) / total))
    if width < 1500 or height < 300:
        sys.exit('too small: %dx%d' % (width, height))
    if total - white < total // 50 or len(counts) < 8:
        sys.exit('blank or nearly blank')
    for name, rgb in wanted.items():
        if counts.get(rgb, 0) < 20:
            sys.exit('no %s pixels' % name)


main()
