#!/usr/bin/env python3
"""Writes the project's placeholder boot programs and firmware images.

They stand in for the receiver's real firmware (which a build can take from
ZT9300_RESOURCE_DIR instead) and have the shape the boot writer reads:

- boot programs: a header record, 64 S1 records at 0x0000-0x03FF, S3 records
  inside the boot RAM window 0xFFFFE800.. with one three-byte gap, an S9 end;
- firmware images: S1 and S2 records below 0x40000 between a header and an S9
  end, with erased stretches (no records, or records of 0xFF) so that the
  writer skips blocks.

All lines end with CR LF and are at most 46 characters. The content is
deterministic: running the script again gives the same files.

usage: make_mot.py [output folder]   (default: the resources folder above)
"""
import os
import sys

BOOT_BASE = 0xFFFFE800
FLASH_SIZE = 0x40000


class Rng:
    """A small linear congruential generator, so the bytes never depend on Python's."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def byte(self):
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        return (self.state >> 16) & 0xFF


def seed_of(name):
    h = 2166136261
    for c in name.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def record(kind, address, data):
    width = {"0": 2, "1": 2, "2": 3, "3": 4, "9": 2}[kind]
    count = width + len(data) + 1
    body = bytes([count]) + address.to_bytes(width, "big") + bytes(data)
    checksum = (~sum(body)) & 0xFF
    line = "S" + kind + body.hex().upper() + "%02X" % checksum
    assert len(line) <= 46, line
    return line


def header(name):
    return record("0", 0, name.encode()[:16])


def write(folder, name, lines):
    path = os.path.join(folder, name + ".mot")
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))
    return path


def boot_program(name, length, gap_at):
    rng = Rng(seed_of(name))
    lines = [header(name)]
    # The vector area the chip's boot mode never takes from this file.
    for a in range(0, 0x400, 16):
        lines.append(record("1", a, [rng.byte() for _ in range(16)]))
    program = [rng.byte() for _ in range(length)]
    covered = [(0, gap_at), (gap_at + 3, length)]
    for start, end in covered:
        a = start
        while a < end:
            n = min(16 - (a % 16) if a % 16 else 16, end - a)
            lines.append(record("3", BOOT_BASE + a, program[a:a + n]))
            a += n
    lines.append(record("9", 0, []))
    return lines


def firmware(name, records, gaps, erased_records):
    """`records` data records of 16 bytes; `gaps`: (first record, count) with no
    record; `erased_records`: (first record, count) holding only 0xFF."""
    rng = Rng(seed_of(name))
    skip = set()
    for first, count in gaps:
        skip.update(range(first, first + count))
    erased = set()
    for first, count in erased_records:
        erased.update(range(first, first + count))
    slots = [r for r in range(FLASH_SIZE // 16) if r not in skip]
    assert len(slots) >= records, (name, len(slots))
    # Remove whole records from the end of the last stretch to reach the count.
    slots = slots[:records]
    lines = [header(name)]
    banner = ("ZT9300K " + name + " placeholder firmware ").encode()
    for r in slots:
        a = r * 16
        if r in erased:
            data = [0xFF] * 16
        elif a < len(banner):
            data = list(banner[a:a + 16].ljust(16, b"\0"))
        else:
            data = [rng.byte() for _ in range(16)]
        lines.append(record("1" if a < 0x10000 else "2", a, data))
    lines.append(record("9", 0, []))
    return lines


BOOTS = [
    ("BOOT_SH_9300_MAIN", 2804, 1000),
    ("BOOT_SH_9300_DECORD", 2804, 1531),
    ("BOOT_SH_9300_PANEL", 2828, 613),
]

# Erased stretches: whole blocks (8 records), a stretch that starts and ends
# inside a block, and explicit 0xFF records.
FIRMWARES = [
    ("MAIN_NONE_SH_9300", 15200, [(4200, 96), (9001, 37), (12000, 400)], [(6000, 16)]),
    ("MAIN_B_SH_9300", 15400, [(4300, 80), (9013, 21), (13000, 300)], [(6100, 24)]),
    ("MAIN_R_SH_9300", 15000, [(4100, 120), (8999, 45), (12500, 500)], [(6200, 8)]),
    ("MAIN_Q_SH_9300", 15600, [(4400, 64), (9100, 13), (14000, 200)], [(6300, 32)]),
    ("DECORD_SH_9300", 14600, [(2048, 256), (7777, 99), (11000, 600)], [(5000, 40)]),
    ("PANEL_SH_9300", 14800, [(3000, 200), (8191, 51), (10000, 700)], [(5500, 16)]),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)
    for name, length, gap in BOOTS:
        write(folder, name, boot_program(name, length, gap))
    for name, records, gaps, erased in FIRMWARES:
        write(folder, name, firmware(name, records, gaps, erased))


if __name__ == "__main__":
    main()
