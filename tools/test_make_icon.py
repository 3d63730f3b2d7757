"""Tests for make_icon.py: the ICO container and the committed icon."""

import pathlib
import shutil
import struct
import unittest
import zlib

import make_icon


def png(width, height, colour=make_icon.PNG_COLOUR_RGBA):
    """A valid, blank PNG; only its header matters to the ICO writer."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(
            ">I", zlib.crc32(body))
    channels = 4 if colour == make_icon.PNG_COLOUR_RGBA else 3
    rows = (b"\0" + b"\0" * width * channels) * height
    return (make_icon.PNG_SIGNATURE
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour,
                                         0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def directory(ico):
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    entries = [struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
               for i in range(count)]
    return (reserved, kind, count), entries


class BuildIcoTest(unittest.TestCase):
    def test_entries_follow_the_directory_in_order(self):
        images = [(w, h, png(w, h)) for w, h in [(16, 14), (256, 227)]]
        ico = make_icon.build_ico(images)
        header, entries = directory(ico)
        self.assertEqual(header, (0, 1, 2))
        offset = 6 + 16 * 2
        for (w, h, data), entry in zip(images, entries):
            # 256 does not fit the width byte and is stored as 0.
            self.assertEqual(entry, (w % 256, h, 0, 0, 1, 32, len(data),
                                     offset))
            self.assertEqual(ico[offset:offset + len(data)], data)
            offset += len(data)
        self.assertEqual(len(ico), offset)

    def test_rejects_images_that_do_not_match(self):
        cases = [
            ("not a PNG", (16, 14, b"GIF89a" + b"\0" * 40), "not a PNG"),
            ("RGB without alpha",
             (16, 14, png(16, 14, colour=2)), "not 8-bit RGBA"),
            ("wrong size", (16, 14, png(16, 16)), r"expected \(16, 14\)"),
            ("too large", (257, 227, png(257, 227)), "does not fit"),
        ]
        for name, image, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(make_icon.IconError, message):
                    make_icon.build_ico([image])


@unittest.skipIf(shutil.which("rsvg-convert") is None,
                 "rsvg-convert (librsvg2-bin) is not installed")
class CommittedIconTest(unittest.TestCase):
    def test_icon_ico_is_generated_from_icon_svg(self):
        icons = pathlib.Path(make_icon.ROOT, "icons")
        committed = (icons / "icon.ico").read_bytes()
        self.assertEqual(
            committed, make_icon.make_icon(icons / "icon.svg"),
            "icons/icon.ico is stale: run tools/make_icon.py and commit it")
        _, entries = directory(committed)
        self.assertEqual([(e[0] or 256, e[1]) for e in entries],
                         make_icon.SIZES)


if __name__ == "__main__":
    unittest.main()
