#!/usr/bin/env python3
"""The UEFI road with a damaged tree named by "dtb=": QEMU's own virt tree behind a header
that libfdt accepts, damaged in one way for each case.

Refused, under U-Boot's bootefi and (one of them) under EDK2's Shell: the stub prints that the
tree is not valid, gives the boot up and returns to the firmware, which powers off (U-Boot)
or prompts again (EDK2). No kernel runs, nothing hangs.
- The root's first property length is 0xfffffff4: libfdt's next tag would be the same tag,
  for ever.
- The memory-reservation block starts at the tree's end, or 8 bytes before it: no entry of
  size 0 ends it inside the tree. libfdt's count of its entries is then an error code, which
  fdt_open_into would take for a count: a move of about 4 GiB, a data abort after "Exiting boot
  services...".

Handed on: the reservation block ended, as libfdt ends it, by an entry of size 0 whose address
is not 0. The kernel gets the tree with an end entry of sixteen zero bytes, as the format ends
the block, and the sample kernel's report is the full hand-off's (uefi_handoff_runs.py).
"""

import functools
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402
import uefi_handoff_runs as handoff  # noqa: E402

TIMEOUT = 60.0
REFUSED = [
    "EFI stub: Using DTB from command line",
    "EFI stub: Exiting boot services...",
    "EFI stub: ERROR: Device Tree header not valid!",
    "EFI stub: ERROR: Unable to construct new device tree.",
    "EFI stub: ERROR: Failed to update FDT and exit boot services",
]
EDK2_PROMPT = "Shell>"


class Failure(Exception):
    pass


# ---- damage to QEMU's tree -----------------------------------------------------------------

def wrapping_length(data):
    struct_offset, = struct.unpack_from(">I", data, 8)
    # the root: FDT_BEGIN_NODE and its empty name, padded to a word; then its first property
    if struct.unpack_from(">III", data, struct_offset) != (1, 0, 3):
        raise RuntimeError("QEMU's tree does not start with a property of the root")
    struct.pack_into(">I", data, struct_offset + 12, 0xfffffff4)


def reservations_before_end(back):
    def damage(data):
        total, = struct.unpack_from(">I", data, 4)
        struct.pack_into(">I", data, 16, total - back)
    return damage


def end_entry_address(data):
    offset, = struct.unpack_from(">I", data, 16)
    if struct.unpack_from(">QQ", data, offset) != (0, 0):
        raise RuntimeError("QEMU's tree has memory reservations")
    struct.pack_into(">Q", data, offset, 0x5e000000)


def damaged(tree, damage):
    data = bytearray(tree)
    damage(data)
    return bytes(data)


# ---- runs ----------------------------------------------------------------------------------

def stub_lines(output):
    return [line.strip() for line in output.splitlines() if line.strip().startswith("EFI stub: ")]


def check_refused(name, output, kernel_ran, describe):
    lines = stub_lines(output)
    seen = [line for line in lines if line in REFUSED]
    if seen != REFUSED:
        raise Failure("%s: stub messages %r, expected %r\n%s" % (name, lines, REFUSED, describe))
    if kernel_ran:
        raise Failure("%s: a kernel ran\n%s" % (name, describe))


def uboot_refused(image, what, tree):
    name = "bootefi refused " + what
    guest = zq.uboot_bootefi(image, bootargs="efi=debug dtb=\\efi\\boot\\bad.dtb",
                             files={"efi/boot/bad.dtb": tree}, timeout=TIMEOUT)
    run = guest.run()
    check_refused(name, run.output, bool(run.report.lines), run.describe())
    if run.timed_out or run.returncode != 0:
        raise Failure("%s: U-Boot did not power off\n%s" % (name, run.describe()))
    return name


def edk2_refused(image, what, tree):
    # The Shell starts the image from the disk, where the tree file is.
    name = "edk2 refused " + what
    files = {"zarvo.efi": image, "bad.dtb": tree, "startup.nsh": b"fs0:\\zarvo.efi dtb=\\bad.dtb\r\n"}
    guest = zq.edk2(files=files, timeout=TIMEOUT)

    def back_at_prompt(text):
        return REFUSED[-1] in text and EDK2_PROMPT in text.split(REFUSED[-1], 1)[1]

    output, _ = guest.run_until(back_at_prompt)
    describe = "output:\n" + output[-3000:]
    check_refused(name, output, zq.REPORT_PREFIX in output, describe)
    if not back_at_prompt(output):
        raise Failure("%s: the Shell did not prompt again\n%s" % (name, describe))
    return name


def uboot_handed_on(image, what, tree):
    bootargs = "dtb=tree.dtb console=ttyAMA0"
    guest = zq.uboot_bootefi(image, bootargs=bootargs, files={"tree.dtb": tree}, timeout=TIMEOUT)
    case = handoff.Case("bootefi handed on " + what, guest, bootargs, "virtual", from_file=True)
    return handoff.verify(case)


def main():
    prepared = zq.stub_image_for_runs("zarvo-damaged-tree-", files=(zq.UBOOT_BIN, zq.AAVMF_CODE))
    if prepared is None:
        return 77
    _args, _work, image = prepared
    virt = zq.virt_dtb(memory=512)
    at_end = damaged(virt, reservations_before_end(0))
    cases = [
        (uboot_refused, "a property length of 0xfffffff4", damaged(virt, wrapping_length)),
        (uboot_refused, "the reservation block at the tree's end", at_end),
        (uboot_refused, "the reservation block 8 bytes before the tree's end",
         damaged(virt, reservations_before_end(8))),
        (edk2_refused, "the reservation block at the tree's end", at_end),
        (uboot_handed_on, "an end entry with a non-zero address", damaged(virt, end_entry_address)),
    ]
    return zq.run_cases([functools.partial(run, image, what, tree) for run, what, tree in cases],
                        (Failure, handoff.Failure))


if __name__ == "__main__":
    sys.exit(main())
