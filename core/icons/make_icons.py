#!/usr/bin/python3
"""Regenerates the application icons from one drawing (needs ImageMagick's convert).

Writes the PNG sizes, icon.ico (six PNG images: 32, 16, 24, 48, 64, 256) and icon.icns.
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def master(path):
    # A dark rounded tile with a teal ring opened on the right and a red dot: a clip marker.
    subprocess.run([
        "convert", "-size", "1024x1024", "xc:none",
        "-fill", "#1d2230", "-draw", "roundrectangle 32,32 991,991 200,200",
        "-fill", "none", "-stroke", "#2ec4b6", "-strokewidth", "120",
        "-draw", "arc 232,232 792,792 40,320",
        "-stroke", "none", "-fill", "#ff4d5e", "-draw", "circle 512,512 512,612",
        "PNG32:" + path,
    ], check=True)


def sized(src, size, dst):
    subprocess.run(["convert", src, "-filter", "Triangle", "-resize", f"{size}x{size}",
                    "-define", "png:exclude-chunks=date,time", "PNG32:" + dst], check=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "master.png")
        master(src)
        pngs = {}
        for size in (16, 24, 32, 48, 64, 128, 256):
            p = os.path.join(tmp, f"{size}.png")
            sized(src, size, p)
            with open(p, "rb") as f:
                pngs[size] = f.read()
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(pngs[size])
    for size in (16, 24, 48, 64, 256):
        with open(os.path.join(HERE, f"{size}x{size}.png"), "wb") as f:
            f.write(pngs[size])

    order = (32, 16, 24, 48, 64, 256)
    ico = struct.pack("<HHH", 0, 1, len(order))
    offset = 6 + 16 * len(order)
    for size in order:
        data = pngs[size]
        ico += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    ico += b"".join(pngs[s] for s in order)
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico)

    entries = [(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
               (b"ic07", pngs[128]), (b"ic08", pngs[256])]
    body = b"".join(t + struct.pack(">I", 8 + len(d)) + d for t, d in entries)
    with open(os.path.join(HERE, "icon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
