#!/usr/bin/env python3
"""velmorix.exe carries its version resource (file and product version, product
name, description, file name) and every image of the application icon."""
import struct
import sys
import unittest

EXE, ICON, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]


def utf16(text):
    return text.encode("utf-16-le")


class VersionResource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.exe = f.read()

    def test_fixed_version_is_the_program_version(self):
        at = self.exe.find(struct.pack("<I", 0xFEEF04BD))
        self.assertGreater(at, 0, "no fixed version block")
        file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<IIII", self.exe, at + 8)
        major, minor, patch = (int(p) for p in VERSION.split("."))
        want = ((major << 16) | minor, patch << 16)
        self.assertEqual((file_ms, file_ls), want)
        self.assertEqual((prod_ms, prod_ls), want)

    def test_strings(self):
        for key, value in [("ProductName", "Velmorix"),
                           ("FileDescription", "Velmorix - Expose local services to the internet"),
                           ("OriginalFilename", "velmorix.exe"),
                           ("FileVersion", VERSION), ("ProductVersion", VERSION)]:
            with self.subTest(key):
                self.assertIn(utf16(key) + b"\0\0", self.exe)
                self.assertIn(utf16(value) + b"\0\0", self.exe)

    def test_every_icon_image_is_in_the_program(self):
        with open(ICON, "rb") as f:
            ico = f.read()
        _, kind, count = struct.unpack_from("<HHH", ico, 0)
        self.assertEqual(kind, 1)
        for i in range(count):
            size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
            self.assertIn(ico[offset:offset + size], self.exe, "icon image %d" % i)


if __name__ == "__main__":
    unittest.main()
