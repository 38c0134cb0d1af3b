#!/usr/bin/env python3
"""Independent reader of a "bspt" patch list (standard library only).

  bspt_check.py LIST OLD NEW   checks the header and every entry (CRC-32, MD5, sizes, contiguous segments)
                               and that applying every patch to OLD gives NEW; prints "ok" and exits 0
"""
import hashlib
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "patch"))
import bsdiff_convert  # noqa: E402


def fail(why):
    print("bad:", why)
    sys.exit(1)


def main(list_path, old_path, new_path):
    data = open(list_path, "rb").read()
    old = open(old_path, "rb").read()
    new = open(new_path, "rb").read()
    if data[:4] != b"bspt":
        fail("magic")
    table, size, n = struct.unpack_from("<III", data, 4)
    if table != 64 + 64 * n:
        fail("table size")
    if size != len(data):
        fail("file size %d vs %d" % (size, len(data)))
    if struct.unpack_from("<I", data, 60)[0] != zlib.crc32(data[:60]) or any(data[16:60]):
        fail("header crc or reserved bytes")
    out = bytearray()
    expect_pos, expect_start = table, 0
    for i in range(n):
        e = data[64 + 64 * i:128 + 64 * i]
        idx, off, psize, start, length = struct.unpack_from("<IIIII", e, 0)
        if struct.unpack_from("<I", e, 60)[0] != zlib.crc32(e[:60]) or any(e[36:60]):
            fail("entry %d crc or reserved bytes" % i)
        if idx != i or off != expect_pos or start != expect_start or off + psize > len(data):
            fail("entry %d layout" % i)
        patch = data[off:off + psize]
        if hashlib.md5(patch).digest() != e[20:36]:
            fail("entry %d md5" % i)
        seg = old[start:start + length]
        tmp_old, tmp_patch, tmp_new = list_path + ".o", list_path + ".p", list_path + ".n"
        open(tmp_old, "wb").write(seg)
        open(tmp_patch, "wb").write(patch)
        bsdiff_convert.apply(tmp_old, tmp_patch, tmp_new)
        piece = open(tmp_new, "rb").read()
        for t in (tmp_old, tmp_patch, tmp_new):
            os.remove(t)
        if len(piece) != length:
            fail("entry %d new length" % i)
        out += piece
        expect_pos += psize
        expect_start += length
    if expect_pos != len(data):
        fail("trailing bytes")
    if bytes(out) != new:
        fail("result differs from the new image")
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
