#!/usr/bin/python3
# Pixel questions about raw 8-bit RGB screenshots (as `import -window root rgb:<file>` writes them), for
# desktop_look_smoke.sh. Each command prints its answer on one line.
#   png <raw> <width> <height> <png>            the same picture as a PNG, kept as a run's artefact
#   black <raw> <width> <height> <x> <y> <w> <h>  how many pixels of the rectangle are black
#   differ <raw> <raw> <width> <height> <x> <y> <w> <h>  how many pixels of the rectangle differ visibly
#   colour <raw> <width> <height> <x> <y>       the pixel's colour as rrggbb
#   unlike <raw> <width> <height> <x> <y> <w> <h> <rrggbb>  how many pixels of the rectangle are neither that colour nor black
import struct
import sys
import zlib

import numpy as np


def load(path, width, height):
    data = np.fromfile(path, dtype=np.uint8)
    return data[: width * height * 3].reshape(height, width, 3)


def part(img, x, y, w, h):
    height, width = img.shape[:2]
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(height, y + h)
    return img[y0:max(y0, y1), x0:max(x0, x1)]


def png(img, path):
    height, width = img.shape[:2]
    rows = np.concatenate([np.zeros((height, 1), np.uint8), img.reshape(height, width * 3)], axis=1)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows.tobytes(), 1)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    cmd = argv[1]
    if cmd == "png":
        png(load(argv[2], int(argv[3]), int(argv[4])), argv[5])
    elif cmd == "black":
        img = load(argv[2], int(argv[3]), int(argv[4]))
        x, y, w, h = map(int, argv[5:9])
        print(int(np.all(part(img, x, y, w, h) < 12, axis=2).sum()))
    elif cmd == "differ":
        a = load(argv[2], int(argv[4]), int(argv[5])).astype(np.int16)
        b = load(argv[3], int(argv[4]), int(argv[5])).astype(np.int16)
        x, y, w, h = map(int, argv[6:10])
        print(int((np.abs(part(a, x, y, w, h) - part(b, x, y, w, h)).max(axis=2) > 24).sum()))
    elif cmd == "colour":
        img = load(argv[2], int(argv[3]), int(argv[4]))
        print("".join(f"{v:02x}" for v in img[int(argv[6]), int(argv[5])]))
    elif cmd == "unlike":
        img = load(argv[2], int(argv[3]), int(argv[4])).astype(np.int16)
        x, y, w, h = map(int, argv[5:9])
        colour = np.array([int(argv[9][i:i + 2], 16) for i in (0, 2, 4)], np.int16)
        box = part(img, x, y, w, h)
        print(int(((np.abs(box - colour).max(axis=2) > 24) & (box.max(axis=2) >= 12)).sum()))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main(sys.argv)
