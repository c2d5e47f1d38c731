# Writes the zip fixtures of the package tests into the directory given as argument:
# good archives through zipfile, broken ones by patching the bytes of a good one.
import os
import random
import struct
import sys
import zipfile

out = sys.argv[1]
rng = random.Random(7)
deflated_text = "".join("line %d of a module that compresses well\n" % i for i in range(400))
noise = bytes(rng.getrandbits(8) for _ in range(200000))  # compresses poorly: many input chunks


def path(name):
    return os.path.join(out, name)


with zipfile.ZipFile(path("good.zip"), "w") as z:
    z.writestr(zipfile.ZipInfo("stored.txt"), b"hello stored\n", compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated.lua", deflated_text, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("noise.bin", noise, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("empty.txt", b"", compress_type=zipfile.ZIP_STORED)
    z.writestr("empty_deflated.txt", b"", compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("Readme.txt", b"upper", compress_type=zipfile.ZIP_STORED)
    z.writestr("readme.txt", b"lower", compress_type=zipfile.ZIP_STORED)
    z.writestr("dir/x", b"x in dir", compress_type=zipfile.ZIP_DEFLATED)
    z.comment = b"an archive comment that the end-record search must step over"

with zipfile.ZipFile(path("no_entries.zip"), "w") as z:
    pass

good = open(path("good.zip"), "rb").read()
end = good.rfind(b"PK\x05\x06")
cd_size, cd_offset = struct.unpack_from("<II", good, end + 12)


def central_record(data, name):
    """Offset of the central-directory record of `name`."""
    pos = cd_offset
    while pos < end:
        n, e, c = struct.unpack_from("<HHH", data, pos + 28)
        if data[pos + 46:pos + 46 + n] == name.encode():
            return pos
        pos += 46 + n + e + c
    raise KeyError(name)


def patched(name, changes):
    data = bytearray(good)
    for offset, fmt, value in changes:
        struct.pack_into(fmt, data, offset, value)
    open(path(name), "wb").write(bytes(data))


open(path("truncated.zip"), "wb").write(good[: len(good) // 2])
open(path("truncated_tail.zip"), "wb").write(good[: end + 10])  # cut inside the end record
open(path("cd_cut.zip"), "wb").write(good[: cd_offset + 50] + good[end:])  # end record kept
open(path("not_a_zip.zip"), "wb").write(b"this is only text, not an archive\n" * 10)
open(path("tiny.zip"), "wb").write(b"PK")

patched("cd_past_end.zip", [(end + 16, "<I", len(good) + 100)])
patched("cd_too_long.zip", [(end + 12, "<I", cd_size + 1000)])
patched("name_past_end.zip", [(central_record(good, "stored.txt") + 28, "<H", 0xFFFF)])
patched("multidisk.zip", [(end + 4, "<H", 1), (end + 6, "<H", 1)])
deflated = central_record(good, "deflated.lua")
comp, uncomp = struct.unpack_from("<II", good, deflated + 20)
patched("uncompressed_size_too_big.zip", [(deflated + 24, "<I", uncomp + 100)])
patched("uncompressed_size_too_small.zip", [(deflated + 24, "<I", uncomp - 1)])
patched("uncompressed_size_huge.zip", [(deflated + 24, "<I", 0xFFFFFFF0)])
patched("compressed_size_past_end.zip", [(deflated + 20, "<I", comp + len(good))])
patched("local_offset_wrong.zip", [(deflated + 42, "<I", 5)])
stored = central_record(good, "stored.txt")
(stored_local,) = struct.unpack_from("<I", good, stored + 42)
n, e = struct.unpack_from("<HH", good, stored_local + 26)
data = bytearray(good)
data[stored_local + 30 + n + e] ^= 0xFF  # first byte of "hello stored"
open(path("bad_crc.zip"), "wb").write(bytes(data))

# Entries this reader refuses, beside one it reads: a set encryption flag, the
# methods bzip2 (12) and LZMA (14) as zipfile writes them, and deflate64 (9).
with zipfile.ZipFile(path("methods.zip"), "w") as z:
    z.writestr("main.lua", b"print('secret')\n", compress_type=zipfile.ZIP_STORED)
    z.writestr("bzip2.lua", deflated_text, compress_type=zipfile.ZIP_BZIP2)
    z.writestr("lzma.lua", deflated_text, compress_type=zipfile.ZIP_LZMA)
    z.writestr("deflate64.lua", deflated_text, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("dir/x", b"x in dir", compress_type=zipfile.ZIP_DEFLATED)
methods = open(path("methods.zip"), "rb").read()
end = methods.rfind(b"PK\x05\x06")
cd_size, cd_offset = struct.unpack_from("<II", methods, end + 12)
data = bytearray(methods)
for name, flags, method in [("main.lua", 1, None), ("deflate64.lua", None, 9)]:
    rec = central_record(methods, name)
    (local,) = struct.unpack_from("<I", methods, rec + 42)
    for at in (rec + 8, local + 6):
        if flags is not None:
            struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] | flags)
        if method is not None:
            struct.pack_into("<H", data, at + 2, method)
open(path("methods.zip"), "wb").write(bytes(data))
with zipfile.ZipFile(path("methods.zip")) as z:
    assert z.getinfo("main.lua").flag_bits & 1 and z.getinfo("deflate64.lua").compress_type == 9
    assert z.getinfo("bzip2.lua").compress_type == 12 and z.getinfo("lzma.lua").compress_type == 14

# 2.7 MB of deflated noise recorded as an entry of 2.5 GiB: the ratio deflate can
# reach allows that size, the int length of a resource does not.
with zipfile.ZipFile(path("huge_entry.zip"), "w") as z:
    z.writestr("main.lua", rng.randbytes(2700000), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("dir/x", b"x in dir", compress_type=zipfile.ZIP_DEFLATED)
good = open(path("huge_entry.zip"), "rb").read()
end = good.rfind(b"PK\x05\x06")
cd_size, cd_offset = struct.unpack_from("<II", good, end + 12)
patched("huge_entry.zip", [(central_record(good, "main.lua") + 24, "<I", 5 << 29)])

# zip64 records, as zipfile writes them once an archive passes its limit.
zipfile.ZIP64_LIMIT = 1
with zipfile.ZipFile(path("zip64.zip"), "w", allowZip64=True) as z:
    z.writestr("a.txt", b"zip64 entry", compress_type=zipfile.ZIP_STORED)
with zipfile.ZipFile(path("zip64.zip")) as z:
    assert z.read("a.txt") == b"zip64 entry"
