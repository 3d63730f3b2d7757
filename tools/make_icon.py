#!/usr/bin/python3
"""Render icons/icon.svg into the application's icons/icon.ico.

The ICO container is written here rather than by ImageMagick or icotool:
ImageMagick stores BMP entries, and icotool records a wrong height for the
256 x 227 image. Every entry is a 32-bit RGBA PNG, smallest first, because
the Linux shell takes the first image as its window icon.

Usage: make_icon.py [SVG [ICO]]   (defaults: the repository's icons/ files)
"""

import pathlib
import shutil
import struct
import subprocess
import sys

# The artwork is 256 x 227, so every size keeps that aspect ratio.
SIZES = [(16, 14), (24, 21), (32, 28), (48, 43), (64, 57), (128, 114),
         (256, 227)]

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_COLOUR_RGBA = 6
ROOT = pathlib.Path(__file__).resolve().parent.parent


class IconError(Exception):
    pass


def png_size(png):
    """Return (width, height) of an 8-bit RGBA PNG, or raise IconError."""
    if len(png) < 33 or not png.startswith(PNG_SIGNATURE):
        raise IconError("not a PNG image")
    length, kind = struct.unpack(">I4s", png[8:16])
    if kind != b"IHDR" or length != 13:
        raise IconError("PNG image does not start with its header chunk")
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    if depth != 8 or colour != PNG_COLOUR_RGBA:
        raise IconError(f"PNG image of {width} x {height} is not 8-bit RGBA "
                        f"(bit depth {depth}, colour type {colour})")
    return width, height


def build_ico(images):
    """Pack (width, height, png bytes) triples into one ICO file."""
    header = struct.pack("<HHH", 0, 1, len(images))
    directory = b""
    offset = len(header) + 16 * len(images)
    for width, height, png in images:
        if png_size(png) != (width, height):
            raise IconError(f"PNG image is {png_size(png)}, "
                            f"expected {(width, height)}")
        if not 1 <= width <= 256 or not 1 <= height <= 256:
            raise IconError(f"{width} x {height} does not fit an ICO entry")
        # A side of 256 does not fit the byte; the format records it as 0.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0,
                                 1, 32, len(png), offset)
        offset += len(png)
    return header + directory + b"".join(png for _, _, png in images)


def rasterize(svg, width, height):
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        raise IconError("rsvg-convert not found (Debian package librsvg2-bin)")
    result = subprocess.run(
        [rsvg, "--format", "png", "--width", str(width), "--height",
         str(height), str(svg)],
        capture_output=True, check=False)
    if result.returncode != 0:
        raise IconError(f"rsvg-convert failed for {width} x {height}: "
                        f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def make_icon(svg):
    return build_ico([(w, h, rasterize(svg, w, h)) for w, h in SIZES])


def main(argv):
    if len(argv) > 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    svg = pathlib.Path(argv[1]) if len(argv) > 1 else ROOT / "icons/icon.svg"
    ico = pathlib.Path(argv[2]) if len(argv) > 2 else ROOT / "icons/icon.ico"
    try:
        data = make_icon(svg)
    except IconError as error:
        print(f"make_icon: {error}", file=sys.stderr)
        return 1
    # Write beside the target and rename, so that a failed run never leaves
    # half an icon behind.
    partial = ico.with_name(ico.name + ".partial")
    partial.write_bytes(data)
    partial.replace(ico)
    print(f"make_icon: wrote {ico} ({len(data)} bytes, {len(SIZES)} images)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
