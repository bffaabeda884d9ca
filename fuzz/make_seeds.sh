#!/bin/sh
# Makes a few well-formed inputs for each fuzzer, so that mutation starts from structures it
# would take long to find on its own:
#   make_seeds.sh OUTDIR
# OUTDIR/<fuzzer>/ receives the seeds (the fuzzer's name without "_fuzzer"). Cards are made
# with mkfs.fat, mtools and mkfs.exfat, cut after their last non-zero byte (the walk fuzzer
# pads with zeros) and prefixed with the byte that gives a 4 MiB card; the rest is written by
# python3. A tool that is missing only leaves its seeds out.
set -eu
out=$1
export MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1600000000 TZ=UTC LC_ALL=C.UTF-8
PATH=$PATH:/sbin:/usr/sbin
command -v python3 >/dev/null || { echo "python3 missing" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in filesystem_walk property_list udif copy_map copy_manifest session_document thumbnail_record; do
  mkdir -p "$out/$target"
done

if command -v mkfs.fat >/dev/null; then
  truncate -s 2200K "$work/fat16.img"
  mkfs.fat -F 16 -S 512 -s 1 -f 1 -R 1 -r 16 -n SEED16 "$work/fat16.img" >/dev/null 2>&1
  if command -v mcopy >/dev/null; then
    printf 'photo' > "$work/photo.jpg"
    mmd -i "$work/fat16.img" ::/DCIM ::/DCIM/100CANON
    mcopy -i "$work/fat16.img" "$work/photo.jpg" ::/DCIM/100CANON/IMG_0001.JPG
    mcopy -i "$work/fat16.img" "$work/photo.jpg" "::/DCIM/A photo with a long name.jpg"
    mdel -i "$work/fat16.img" "::/DCIM/A photo with a long name.jpg"
  fi
  # mtools takes a volume this small for FAT16, so the FAT32 one gets its entries below.
  truncate -s 1M "$work/fat32.img"
  mkfs.fat -F 32 -S 512 -s 1 -f 1 -R 8 -b 6 -n SEED32 "$work/fat32.img" >/dev/null 2>&1
fi
if command -v mkfs.exfat >/dev/null; then
  truncate -s 1M "$work/exfat.img"
  mkfs.exfat -c 4K -b 4K -L SEEDX "$work/exfat.img" >/dev/null 2>&1 || rm -f "$work/exfat.img"
fi

python3 - "$work" "$out" <<'EOF'
import hashlib, json, os, plistlib, struct, sys

work, out = sys.argv[1], sys.argv[2]

def put(target, name, data):
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)

# FAT32: a label, a folder with a photo under a long name, a deleted photo.
path = os.path.join(work, "fat32.img")
if os.path.exists(path):
    b = bytearray(open(path, "rb").read())
    reserved = struct.unpack_from("<H", b, 14)[0]
    fat_sectors = struct.unpack_from("<I", b, 36)[0]
    fat, data = reserved * 512, (reserved + fat_sectors) * 512
    def cluster(c): return data + (c - 2) * 512
    def link(c, v): struct.pack_into("<I", b, fat + 4 * c, v)
    def short(name, attr, first, size):
        e = bytearray(32)
        e[0:11] = name.encode("ascii")
        e[11] = attr
        struct.pack_into("<HHHHHH", e, 14, 0x6000, 0x52CF, 0x52CF, first >> 16, 0x6000, 0x52CF)
        struct.pack_into("<HI", e, 26, first & 0xFFFF, size)
        return bytes(e)
    def lfn(name, s):
        total = 0
        for byte in s[:11]:
            total = (((total & 1) << 7) + (total >> 1) + byte) & 0xFF
        units = [ord(c) for c in name] + [0]
        units += [0xFFFF] * (-len(units) % 13)
        parts, entries = len(units) // 13, []
        for p in range(parts, 0, -1):
            e = bytearray(32)
            e[0], e[11], e[13] = p | (0x40 if p == parts else 0), 0x0F, total
            for k, off in enumerate([1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30]):
                struct.pack_into("<H", e, off, units[(p - 1) * 13 + k])
            entries.append(bytes(e))
        return b"".join(entries) + s
    root = short("SEED32     ", 0x08, 0, 0) + short("DCIM       ", 0x10, 3, 0)
    photo = short("IMG_0001JPG", 0x20, 4, 1000)
    gone = bytearray(short("OLD     JPG", 0x20, 7, 300)); gone[0] = 0xE5
    folder = short(".          ", 0x10, 3, 0) + short("..         ", 0x10, 0, 0) + lfn("Holiday photo.jpg", photo) + bytes(gone)
    b[cluster(2):cluster(2) + len(root)] = root
    b[cluster(3):cluster(3) + len(folder)] = folder
    for c, v in [(3, 0x0FFFFFFF), (4, 5), (5, 0x0FFFFFFF)]:
        link(c, v)
    b[cluster(4):cluster(4) + 1000] = bytes(range(256)) * 3 + bytes(232)
    open(path, "wb").write(b)

for name in ("fat16", "fat32", "exfat"):
    path = os.path.join(work, name + ".img")
    if os.path.exists(path):
        put("filesystem_walk", name, b"\x02" + open(path, "rb").read().rstrip(b"\0"))

# Property lists: a disk listing and a disk image's list, in both forms.
listing = {"AllDisks": ["sdb", "sdb1"], "WholeDisks": ["sdb"], "Removable": True,
           "AllDisksAndPartitions": [{"DeviceIdentifier": "sdb", "Size": 31914983936, "Content": "FDisk_partition_scheme",
                                      "Partitions": [{"DeviceIdentifier": "sdb1", "VolumeName": "CARD & more", "Size": -1}]}],
           "Ratio": 0.5, "Data": b"\x00\x01\x02"}

def mish(sectors):
    table = bytearray(204 + 80)
    table[0:4] = b"mish"
    struct.pack_into(">I", table, 200, 2)
    struct.pack_into(">IIQQQQ", table, 204, 1, 0, 0, sectors, 0, sectors * 512)
    struct.pack_into(">IIQQQQ", table, 244, 0xFFFFFFFF, 0, sectors, 0, 0, 0)
    return bytes(table)

image_list = {"resource-fork": {"blkx": [{"Data": mish(8), "Name": "whole disk", "ID": "-1"}]}}
for name, value in (("listing", listing), ("image", image_list)):
    put("property_list", name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    put("property_list", name + ".bin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))

# Disk images: a plain one whole, and the structured form (fields, then block tables).
def dmg(sectors, xml):
    body = bytes(range(256)) * (sectors * 2)
    trailer = bytearray(512)
    trailer[0:4] = b"koly"
    struct.pack_into(">II", trailer, 4, 4, 512)
    struct.pack_into(">QQ", trailer, 24, 0, sectors * 512)
    struct.pack_into(">QQ", trailer, 216, len(body), len(xml))
    struct.pack_into(">Q", trailer, 492, sectors)
    return body + xml + bytes(trailer)
put("udif", "plain", b"\x00" + dmg(8, plistlib.dumps(image_list, fmt=plistlib.FMT_XML)))
put("udif", "binary-list", b"\x00" + dmg(8, plistlib.dumps(image_list, fmt=plistlib.FMT_BINARY)))
put("udif", "structured", b"\x01" + struct.pack(">QQQ", 8, 0, 4096) + mish(8))
put("udif", "two-tables", b"\x01" + struct.pack(">QQQ", 8, 0, 4096) + mish(4) + b"|||" + mish(8))

# A protective copy's map (the fuzzer recomputes the digest) and manifest.
runs = [(0, 4096, 1), (4096, 8192, 2), (8192, 65536, 0)]
header = b"KCPYMAP1" + struct.pack("<IQQIQI", 1, 65536, 512, 2, 4096, len(runs))
body = header + b"".join(struct.pack("<QQB", *r) for r in runs)
put("copy_map", "three-runs", b"\x01" + body + hashlib.sha256(body).digest())
manifest = {"schemaVersion": 1, "copyID": "12345678-1234-4234-8234-123456789ABC", "createdAt": "2023-11-14T22:13:20Z",
            "sourceMediaName": "Card", "sourceSizeBytes": 65536, "sourceMediaUUID": "ABC",
            "chunkBytes": 1048576, "retryBytes": 65536, "granularityBytes": 512}
put("copy_manifest", "manifest.json", json.dumps(manifest, indent=2, sort_keys=True).encode())

# A saved session with a listed, fragmented photo and its metadata.
file_id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"
session = {"identity": "card-1", "mediaUUID": "ABC", "mediaName": "Card", "sizeBytes": 65536,
           "fingerprint": "v1:abc", "savedAt": "2024-01-02T03:04:05Z",
           "files": [{"id": file_id, "index": 1, "label": "JPEG", "ext": "jpg", "deviceOffset": 4096, "size": 9000,
                      "structuralClean": True, "origin": "listedLive", "originalName": "IMG_0001.JPG",
                      "originalFolder": "DCIM/100CANON", "listedDate": "2021-06-15T12:00:00Z",
                      "extents": [{"offset": 4096, "length": 4096}, {"offset": 16384, "length": 4904}]}],
           "meta": {file_id: {"date": "2021-06-15T12:00:00Z", "cameraModel": "EOS R5", "cameraSerial": "1",
                              "integrity": 2}},
           "lastScannedOffset": 32768}
put("session_document", "session.json", json.dumps(session).encode())

# A 2 x 2 thumbnail (the fuzzer recomputes the digest).
key = bytes(range(16))
head = b"KSTHBGRA" + struct.pack("<HHI", 1, 96, 0) + key + struct.pack("<IIIIQQ", 2, 2, 8, 1, 16, 0)
put("thumbnail_record", "two-by-two", b"\x01" + head + bytes(32) + bytes(range(16)))
EOF
