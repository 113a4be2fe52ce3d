#!/usr/bin/env python3
"""U-Boot's bootefi starts the image with "dtb=" naming a tree whose header is sound but whose
root's first property length is 0xfffffff4 (libfdt's next tag would be the same tag, for
ever). The stub refuses that tree as not valid, gives the boot up and returns to U-Boot,
which powers off: no kernel runs, nothing hangs."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

EXPECTED = [
    "EFI stub: Using DTB from command line",
    "EFI stub: Exiting boot services...",
    "EFI stub: ERROR: Device Tree header not valid!",
    "EFI stub: ERROR: Unable to construct new device tree.",
    "EFI stub: ERROR: Failed to update FDT and exit boot services",
]


class Failure(Exception):
    pass


def wrapping_tree():
    data = bytearray(zq.virt_dtb(memory=512))
    struct_offset, = struct.unpack_from(">I", data, 8)
    # the root: FDT_BEGIN_NODE and its empty name, padded to a word; then its first property
    if struct.unpack_from(">III", data, struct_offset) != (1, 0, 3):
        raise RuntimeError("QEMU's tree does not start with a property of the root")
    struct.pack_into(">I", data, struct_offset + 12, 0xfffffff4)
    return bytes(data)


def refused(image):
    guest = zq.uboot_bootefi(image, bootargs="efi=debug dtb=\\efi\\boot\\bad.dtb",
                             files={"efi/boot/bad.dtb": wrapping_tree()}, timeout=60)
    run = guest.run()
    lines = [line.strip() for line in run.output.splitlines() if line.strip().startswith("EFI stub: ")]
    seen = [line for line in lines if line in EXPECTED]
    if seen != EXPECTED:
        raise Failure("stub messages %r, expected %r\n%s" % (lines, EXPECTED, run.describe()))
    if run.report.lines or run.timed_out or run.returncode != 0:
        raise Failure("a kernel ran, or U-Boot did not power off\n" + run.describe())
    return "bootefi refused the damaged dtb= tree"


def main():
    prepared = zq.stub_image_for_runs("zarvo-damaged-tree-", files=(zq.UBOOT_BIN,))
    if prepared is None:
        return 77
    _args, _work, image = prepared
    return zq.run_cases([lambda: refused(image)], Failure)


if __name__ == "__main__":
    sys.exit(main())
