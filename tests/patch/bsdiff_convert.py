#!/usr/bin/env python3
"""Independent reading of the patch record stream, standard library only.

  to40  IN OUT       one-stream "ENDSLEY/BSDIFF43" patch -> three-stream "BSDIFF40" patch (for bspatch(1))
  to43  IN OUT       "BSDIFF40" patch (from bsdiff(1)) -> "ENDSLEY/BSDIFF43" patch
  apply OLD PATCH OUT  applies an "ENDSLEY/BSDIFF43" patch
"""
import bz2
import sys

MAGIC43 = b"ENDSLEY/BSDIFF43"
MAGIC40 = b"BSDIFF40"


def offtin(b):
    v = int.from_bytes(b[:8], "little") & ((1 << 63) - 1)
    return -v if b[7] & 0x80 else v


def offtout(v):
    b = bytearray(abs(v).to_bytes(8, "little"))
    if v < 0:
        b[7] |= 0x80
    return bytes(b)


def records43(data):
    assert data[:16] == MAGIC43, "bad magic"
    new_size = offtin(data[16:24])
    rec = bz2.decompress(data[24:])
    p = newpos = 0
    while newpos < new_size:
        x, y, z = (offtin(rec[p + 8 * i:p + 8 * i + 8]) for i in range(3))
        p += 24
        yield x, y, z, rec[p:p + x], rec[p + x:p + x + y]
        p += x + y
        newpos += x + y
    assert newpos == new_size


def to40(src, dst):
    data = open(src, "rb").read()
    ctrl, diff, extra = bytearray(), bytearray(), bytearray()
    for x, y, z, d, e in records43(data):
        ctrl += offtout(x) + offtout(y) + offtout(z)
        diff += d
        extra += e
    c, d, e = (bz2.compress(bytes(s), 9) for s in (ctrl, diff, extra))
    open(dst, "wb").write(MAGIC40 + offtout(len(c)) + offtout(len(d)) + data[16:24] + c + d + e)


def to43(src, dst):
    data = open(src, "rb").read()
    assert data[:8] == MAGIC40, "bad magic"
    lc, ld, new_size = offtin(data[8:16]), offtin(data[16:24]), offtin(data[24:32])
    ctrl = bz2.decompress(data[32:32 + lc])
    diff = bz2.decompress(data[32 + lc:32 + lc + ld])
    extra = bz2.decompress(data[32 + lc + ld:])
    out, pd, pe = bytearray(), 0, 0
    for i in range(0, len(ctrl), 24):
        x, y = offtin(ctrl[i:i + 8]), offtin(ctrl[i + 8:i + 16])
        out += ctrl[i:i + 24] + diff[pd:pd + x] + extra[pe:pe + y]
        pd += x
        pe += y
    open(dst, "wb").write(MAGIC43 + offtout(new_size) + bz2.compress(bytes(out), 9))


def add_bytes(a, b):
    """Bytewise sum modulo 256 of two equal-length strings, on big integers (even and odd bytes apart so
    that no carry reaches a neighbour)."""
    n = len(a)
    if n == 0:
        return b""
    full = (1 << (8 * n)) - 1
    even = int.from_bytes(b"\xff\x00" * (n // 2 + 1), "little") & full
    odd = full ^ even
    x, y = int.from_bytes(a, "little"), int.from_bytes(b, "little")
    s = (((x & even) + (y & even)) & even) | (((x & odd) + (y & odd)) & odd)
    return s.to_bytes(n, "little")


def apply(old_path, patch_path, out_path):
    old = open(old_path, "rb").read()
    new = bytearray()
    oldpos = 0
    for x, y, z, d, e in records43(open(patch_path, "rb").read()):
        # Old bytes outside the old data count as zero.
        lo, hi = max(oldpos, 0), min(oldpos + x, len(old))
        src = old[lo:hi] if lo < hi else b""
        head = min(max(lo - oldpos, 0), x)
        src = bytes(head) + src + bytes(x - head - len(src))
        new += add_bytes(d, src)
        new += e
        oldpos += x + z
    open(out_path, "wb").write(bytes(new))


if __name__ == "__main__":
    {"to40": to40, "to43": to43, "apply": apply}[sys.argv[1]](*sys.argv[2:])
