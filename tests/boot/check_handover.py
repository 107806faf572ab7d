#!/usr/bin/env python3
"""Checks a stand-in kernel report of a UEFI boot against outside computations.

  check_handover.py pcr9 LOG [INITRD]
      PCR 9 as the stand-in read it from the TPM equals a replay of the
      handed-over event log's PCR-9 events and equals SHA-256 extends of the
      raw load options (the command line as UTF-16 with its terminator) and,
      when given, of the initrd file, in that order.
  check_handover.py seed LOG FILE COUNT [REST]
      The seed table's bytes begin with the first COUNT bytes of FILE; with
      REST (hex digits) they are exactly those bytes followed by REST.
  check_handover.py rom LOG FILE
      A PCI option-ROM setup node holds FILE byte for byte (size and CRC-32).
  check_handover.py make-rom FILE VENDOR DEVICE SIZE
      Writes an option ROM of SIZE bytes (a multiple of 512) for the PCI
      device VENDOR:DEVICE: one legacy image whose header and PCI data
      structure firmware accepts, the rest filler of no pattern.
  check_handover.py screen PPM WIDTH HEIGHT
      The screen dump is WIDTH x HEIGHT and shows the stand-in's four bars
      (red, green, blue, white) at the top.
Exit status 0 when the check holds, 1 otherwise (with the reason).
"""
import hashlib
import re
import sys
import zlib


def report(path):
    values = {}
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").replace("\r", "").split("\n"):
            key, sep, value = raw.partition("=")
            if sep and re.fullmatch(r"[a-z0-9_.:]+", key):
                values[key] = value
    return values


def unquote(text):
    """The report's quoted form: \\xNN escapes inside double quotes."""
    assert text.startswith('"') and text.endswith('"'), text
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text[1:-1].encode("latin-1"))


def fail(message):
    print("check_handover: " + message)
    sys.exit(1)


def extend(pcr, data):
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def check_pcr9(log, initrd=None):
    r = report(log)
    for key in ("tpm.pcr9_sha256", "efi.event_log.pcr9_sha256", "record.cmdline"):
        if key not in r:
            fail("the report has no " + key)
    options = unquote(r["record.cmdline"]).decode("latin-1").encode("utf-16-le") + b"\0\0"
    expected = extend(bytes(32), options)
    if initrd is not None:
        with open(initrd, "rb") as f:
            expected = extend(expected, f.read())
    tpm = bytes.fromhex(r["tpm.pcr9_sha256"])
    replay = bytes.fromhex(r["efi.event_log.pcr9_sha256"])
    if replay != tpm:
        fail("the event log replays to %s, the TPM holds %s" % (replay.hex(), tpm.hex()))
    if tpm != expected:
        fail("PCR 9 is %s, the load options and initrd give %s" % (tpm.hex(), expected.hex()))
    print("check_handover: PCR 9 = %s" % tpm.hex())


def check_seed(log, path, count, rest=None):
    r = report(log)
    seed = bytes.fromhex(r.get("efi.seed_table.bytes", ""))
    with open(path, "rb") as f:
        wanted = f.read(int(count))
    if seed[:len(wanted)] != wanted:
        fail("seed table %s does not begin with %s" % (seed.hex(), wanted.hex()))
    if rest is not None and seed[len(wanted):] != bytes.fromhex(rest):
        fail("seed table %s does not go on with %s" % (seed.hex(), rest))
    print("check_handover: seed table of %d bytes begins with the file's" % len(seed))


def check_rom(log, path):
    r = report(log)
    with open(path, "rb") as f:
        rom = f.read()
    wanted = "%d,0x%x" % (len(rom), zlib.crc32(rom))
    found = [v for k, v in r.items() if k.endswith(".pci_rom")]
    if not any(v.endswith("," + wanted) for v in found):
        fail("no option-ROM node of %s among %s" % (wanted, found))
    print("check_handover: option ROM node %s" % wanted)


def check_screen(path, width, height):
    with open(path, "rb") as f:
        data = f.read()
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if header is None:
        fail("%s is not a binary PPM" % path)
    w, h = int(header.group(1)), int(header.group(2))
    if (w, h) != (int(width), int(height)):
        fail("the screen is %dx%d, not %sx%s" % (w, h, width, height))
    pixels = data[header.end():]
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    for bar, colour in enumerate(colours):
        for x in (0, w // 2, w - 1):
            y = bar * 32 + 16
            at = (y * w + x) * 3
            if tuple(pixels[at:at + 3]) != colour:
                fail("pixel (%d,%d) is %s, not %s" % (x, y, tuple(pixels[at:at + 3]), colour))
    print("check_handover: %dx%d screen shows the four bars" % (w, h))


def make_rom(path, vendor, device, size):
    size = int(size, 0)
    if size % 512 or size // 512 > 0xffff:
        fail("a ROM size must be a multiple of 512 below 32 MiB")
    rom = bytearray(hashlib.shake_256(b"option rom %d" % size).digest(size))
    rom[0:3] = bytes([0x55, 0xaa, min(size // 512, 0xff)])
    rom[0x18:0x1a] = (0x1c).to_bytes(2, "little")
    pcir = b"PCIR" + int(vendor, 0).to_bytes(2, "little") + int(device, 0).to_bytes(2, "little")
    pcir += bytes(2) + (0x18).to_bytes(2, "little") + bytes([0, 0, 0, 2])  # length, revision, class
    pcir += (size // 512).to_bytes(2, "little") + bytes(2) + bytes([0, 0x80]) + bytes(2)  # code type 0, last
    rom[0x1c:0x1c + len(pcir)] = pcir
    with open(path, "wb") as f:
        f.write(rom)


def main(args):
    checks = {"pcr9": check_pcr9, "seed": check_seed, "rom": check_rom, "screen": check_screen,
              "make-rom": make_rom}
    if not args or args[0] not in checks:
        print(__doc__)
        sys.exit(2)
    checks[args[0]](*args[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
