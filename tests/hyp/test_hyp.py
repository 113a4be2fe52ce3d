#!/usr/bin/env python3
"""HYP-mode boots and the UEFI hand-off entry under QEMU, checked through the sample kernel's
report (with its "hyp." hook, sample-kernel/hyp_report.cpp).

usage: test_hyp.py [--image IMAGE] CASE   (ZARVO_BUILD_DIR names the build directory; see cases())
       test_hyp.py layout                  (where the start-up pieces lie in the default image)
--image boots IMAGE in place of the default image; its layout must be the default image's.

Boot-loader road: entered in HYP mode, the kernel must start in HYP mode with HVBAR at the
kernel_launch_vector_table of the copy of the image that ran (the moved copy when the kernel
would have overwritten the image); entered in SVC, in SVC.

Hand-off: tests/hyp/caller.S calls uefi_handoff_entry as the EFI stub will, in SVC or HYP
mode with the MMU off or on; the kernel must start with r1 = 0xffffffff, r2 = the tree, and
  SVC, MMU on or off  -> SVC with the MMU off;
  HYP, HYP MMU on     -> HYP through the launch table's in-HYP HVC entry (0x08): the firmware's
                         HSCTLR with M, C and TE cleared, the instruction cache still on;
  HYP, HYP MMU off    -> HYP set-up, drop to SVC, HYP again through entry 0x14: HSCTLR 0.

The HYP set-up: QEMU's reset values already equal what the set-up writes, so the caller first
seeds every register that the set-up writes (traps set, identification registers that are not
the processor's; SEEDED). The "seeds" case shows that the seeds reach a kernel that the caller
enters directly; the seeded cases enter the image instead, as a boot loader (the image moving
or not) or through the hand-off, and the kernel, entered in HYP mode, must find what the set-up
leaves. It reads every register in HYP mode; SCTLR is the lower modes' register, which the
cache routines change too, so only the bits that they leave alone and CP15BEN are compared.
tests/hyp/setup_mutants.py shows that each of the set-up's writes is seen.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import zarvo_qemu as zq  # noqa: E402

RAM = zq.VIRT_RAM
KERNEL = RAM + zq.KERNEL_ENTRY_OFFSET
TIMEOUT = 20.0

# Hand-off layout on -M virt: QEMU's own tree at the RAM start, the caller behind it.
CALLER = 0x40200000
CALLER_PARAMETERS = CALLER + 0x1000
CALLER_TABLES = CALLER + 0x4000
HANDOFF_KERNEL = 0x44008000  # a 2 MiB-aligned base + 0x8000
HANDOFF_IMAGE = 0x48000000
SECOND_IMAGE = 0x49000000
UBOOT_AT = 0x41000000
LOADER_IMAGE = 0x4C000000

HSCTLR_M, HSCTLR_C, HSCTLR_I, HSCTLR_TE = 1 << 0, 1 << 2, 1 << 12, 1 << 30

# The caller's actions (its parameter word +8): 0 and 1 are the hand-off with the MMU off or on.
SERVICE_CALLS, BOOT_LOADER = 2, 3


class Like:
    """An expected value taken from another field of the same report, XOR flip."""

    def __init__(self, key, flip=0):
        self.key, self.flip = key, flip

    def value(self, run):
        have = value_of(run, self.key)
        return None if have is None else have ^ self.flip


# Each register that the HYP set-up writes: its report key ("key&mask" compares those bits),
# the value that tests/hyp/caller.S seeds (its *_SEED constants) and what the set-up leaves.
SEEDED = (
    ("hyp.hcr", 0x000C2038, 0),                       # TSC TID3 TWI AMO IMO FMO
    ("hyp.hcptr", 0x80100C00, 0),                     # TCPAC TTA TCP11 TCP10
    ("hyp.hstr", 0x00000202, 0),                      # T9 T1
    ("hyp.hdcr", 0x00000FE2, 0x00000002),             # bits 11:5; HPMN 2 stays
    ("hsctlr&0x81002", 0x00081002, 0),                # WXN I A
    ("sctlr&0x1801a0", 0x00180180, 0x00000020),       # UWXN WXN S B set, CP15BEN clear
    ("hyp.vpidr", Like("hyp.midr", 0x00F00000), Like("hyp.midr")),
    ("hyp.vmpidr", Like("hyp.mpidr", 0x000000FF), Like("hyp.mpidr")),
)
SEEDS = {key: seed for key, seed, _ in SEEDED}
SET_UP_LEAVES = {key: clean for key, _, clean in SEEDED}


def caller_path():
    return os.path.join(zq.build_dir(), "image", "hyp-test", "caller.bin")


class Layout:
    """Where the pieces of the default image lie, from its ELF; image: the file to boot."""

    def __init__(self, image=None):
        self.image = image or zq.default_image()
        self.sym = zq.elf_symbols(zq.default_elf())
        self.kernel_size = os.path.getsize(zq.sample_kernel())

    def at(self, base, name):
        return base + self.sym[name]

    def moved(self, kernel, name):
        """The run-time address of name after the image moved behind the kernel at kernel."""
        destination = (kernel + self.kernel_size + 0x900) & ~0xFF
        source = self.sym["relocate_if_overlapping"] & ~0x1F
        return destination + self.sym[name] - source


def caller_guest(layout, virtualization, words, seed=False, extra_images=(), semihosting=False,
                 image_at=HANDOFF_IMAGE):
    """tests/hyp/caller.S with its parameter words (+0 to +16; +20 is seed), the image at
    image_at."""
    guest = zq.Guest("virt,virtualization=on" if virtualization else "virt", "cortex-a15", 512, TIMEOUT)
    enable = layout.at(HANDOFF_IMAGE, "caches_enable")
    guest.trace_exec([(enable, enable + 4)])
    guest.load(caller_path(), CALLER)
    guest.load(layout.image, image_at)
    for address in extra_images:
        guest.load(layout.image, address)
    for i, value in enumerate(list(words) + [int(seed)]):
        guest.add("-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (CALLER_PARAMETERS + 4 * i, value))
    guest.start_at(CALLER)
    if semihosting:
        guest.add("-semihosting")
    return guest


def cases(layout):
    """name -> (guest factory, expected report values)."""
    klvt = "kernel_launch_vector_table"
    hyp_common = {"mode": "hyp", "checksum": "ok", "hsctlr": 0}
    table = {
        # QEMU's -kernel loads at RAM + 0x10000; the kernel at RAM + 0x8000 reaches past it.
        "direct-hyp": (lambda: zq.direct(layout.image, virtualization=True, timeout=TIMEOUT),
                       dict(hyp_common, r1=0xFFFFFFFF, entry=KERNEL, **{"hyp.hvbar": layout.moved(KERNEL, klvt)})),
        "direct-hyp-gicv3": (lambda: zq.direct(layout.image, machine="virt,gic-version=3", cpu="cortex-a15",
                                               memory=512, virtualization=True, timeout=TIMEOUT),
                             dict(hyp_common, entry=KERNEL, **{"hyp.hvbar": layout.moved(KERNEL, klvt),
                                                               "hyp.icc-hsre&9": 9})),
        "direct-svc": (lambda: zq.direct(layout.image, timeout=TIMEOUT),
                       dict(mode="svc", checksum="ok", r1=0xFFFFFFFF, entry=KERNEL)),
        # A boot loader in HYP mode with the HYP registers seeded. The image at 0x4c000000: the
        # tree confirms the guess 0x48000000, and the kernel at 0x48008000 ends below the image.
        "loader-hyp": (lambda: caller_guest(layout, True, [LOADER_IMAGE, 0, BOOT_LOADER, zq.VIRT_TREE, 0],
                                            seed=True, image_at=LOADER_IMAGE),
                       dict(hyp_common, r2=zq.VIRT_TREE, entry=0x48008000,
                            **SET_UP_LEAVES, **{"hyp.hvbar": layout.at(LOADER_IMAGE, klvt)})),
        # The image at 0x48000000 without a tree: RAM start 0x48000000, the cache enable
        # deferred, and the kernel at 0x48008000 over the running image, which moves.
        "loader-hyp-moved": (lambda: caller_guest(layout, True, [HANDOFF_IMAGE, 0, BOOT_LOADER, 0, 0], seed=True,
                                                  semihosting=True),
                             dict(hyp_common, r2=0, entry=HANDOFF_IMAGE + zq.KERNEL_ENTRY_OFFSET, **SET_UP_LEAVES,
                                  **{"hyp.hvbar": layout.moved(HANDOFF_IMAGE + zq.KERNEL_ENTRY_OFFSET, klvt)})),
        # U-Boot's bootz well above the kernel's end: no move.
        "uboot-hyp": (lambda: zq.uboot_bootz(layout.image, UBOOT_AT, virtualization=True, timeout=TIMEOUT),
                      dict(hyp_common, r1=0, tree="fdt", entry=KERNEL, **{"hyp.hvbar": layout.at(UBOOT_AT, klvt)})),
        # U-Boot copies the image to RAM + 0x8000, where the kernel goes: the image moves.
        "uboot-hyp-moved": (lambda: zq.uboot_bootz(layout.image, UBOOT_AT, virtualization=True, copy_to=KERNEL,
                                                   timeout=TIMEOUT),
                            dict(hyp_common, r1=0, tree="fdt", entry=KERNEL,
                                 **{"hyp.hvbar": layout.moved(KERNEL, klvt)})),
        "uboot-svc": (lambda: zq.uboot_bootz(layout.image, UBOOT_AT, timeout=TIMEOUT),
                      dict(mode="svc", checksum="ok", r1=0, tree="fdt", entry=KERNEL)),
    }

    entry = layout.at(HANDOFF_IMAGE, "uefi_handoff_entry")
    handoff = dict(checksum="ok", r0=0, r1=0xFFFFFFFF, r2=zq.VIRT_TREE, tree="fdt", entry=HANDOFF_KERNEL)
    for mode in ("svc", "hyp"):
        for mmu in (0, 1):
            words = [entry, HANDOFF_KERNEL, mmu, zq.VIRT_TREE, CALLER_TABLES]
            expect = dict(handoff, mode=mode)
            # caches_off_flag set (the MMU was off at the hand-off) is what makes the tail run
            # caches_enable; with the firmware's MMU on it must not run.
            expect["ran caches_enable"] = not mmu
            # The HYP MMU off: the hand-off runs the HYP set-up, which must clear the seeds.
            seed = mode == "hyp" and not mmu
            if mode == "svc":
                expect["sctlr&1"] = 0
                expect.update(irq="unmasked", fiq="unmasked")  # the firmware's masks stay
            else:
                expect["hyp.hvbar"] = layout.at(HANDOFF_IMAGE, klvt)
                if mmu:
                    expect["hsctlr&%d" % (HSCTLR_M | HSCTLR_C | HSCTLR_I | HSCTLR_TE)] = HSCTLR_I
                else:
                    expect.update(SET_UP_LEAVES, hsctlr=0)
            table["handoff-%s-mmu-%s" % (mode, "on" if mmu else "off")] = (
                (lambda words=words, v=(mode == "hyp"), seed=seed: caller_guest(layout, v, words, seed)), expect)

    # The HVC service: request 2 refused, request 0 moves HVBAR to a second copy, request 1
    # through that copy enters the kernel in HYP mode.
    second_table = layout.at(SECOND_IMAGE, "hvc_service_vector_table")
    words = [layout.at(HANDOFF_IMAGE, "hyp_environment_setup"), HANDOFF_KERNEL, SERVICE_CALLS, zq.VIRT_TREE,
             second_table]
    table["hvc-service"] = (
        lambda: caller_guest(layout, True, words, extra_images=(SECOND_IMAGE,)).load(zq.sample_kernel(),
                                                                                     HANDOFF_KERNEL),
        dict(mode="hyp", checksum="ok", r0=1, r1=HANDOFF_KERNEL, r2=zq.VIRT_TREE, **{"hyp.hvbar": second_table}))

    # The seeds reach a kernel that the caller enters itself, without the image: otherwise
    # the seeded cases would prove nothing.
    table["seeds"] = (
        lambda: caller_guest(layout, True, [HANDOFF_KERNEL, 0, BOOT_LOADER, zq.VIRT_TREE, 0], seed=True).load(
            zq.sample_kernel(), HANDOFF_KERNEL),
        dict(SEEDS, mode="hyp", checksum="ok", entry=HANDOFF_KERNEL))
    return table


# The start-up code in image order, from the boot-loader entry to the HVC service table.
STARTUP_ORDER = (
    "image_entry", "choose_kernel_address", "relocate_if_overlapping", "fixup_decompress_and_boot",
    "startup_link_table", "caches_enable", "dispatch_cache_op", "processor_cache_table", "caches_disable",
    "caches_clean_range", "kernel_launch_vector_table", "jump_to_kernel", "hyp_mmu_off_and_jump",
    "uefi_handoff_entry", "hyp_environment_setup", "hyp_call_handler", "hvc_request_vector_base",
    "hvc_request_jump", "hvc_service_vector_table")


def layout_problems(layout):
    """Where the HYP pieces must lie: in image order behind image_entry at 0x1000, both vector
    tables on 32-byte boundaries (HVBAR ignores the low five bits), and the answer to an
    unrecognised request directly behind the service table."""
    sym = layout.sym
    problems = []
    if sym["image_entry"] != 0x1000:
        problems.append("image_entry at 0x%x, not 0x1000" % sym["image_entry"])
    for before, after in zip(STARTUP_ORDER, STARTUP_ORDER[1:]):
        if not sym[before] < sym[after]:
            problems.append("%s (0x%x) does not lie before %s (0x%x)" % (before, sym[before], after, sym[after]))
    for table in ("kernel_launch_vector_table", "hvc_service_vector_table"):
        if sym[table] % 32:
            problems.append("%s at 0x%x, not a multiple of 32" % (table, sym[table]))
    with open(layout.image, "rb") as f:
        f.seek(sym["hvc_service_vector_table"] + 32)
        answer = int.from_bytes(f.read(4), "little")
    if answer != 0x0BADCA11:
        problems.append("the word behind hvc_service_vector_table is 0x%x, not 0x0badca11" % answer)
    return problems


def value_of(run, key):
    report = run.report
    if key.startswith("ran "):
        address = Layout().at(HANDOFF_IMAGE, key[4:])
        return address in (run.executed or [])
    field, _, mask = key.partition("&")
    if field not in report:
        return None
    text = report[field]
    if text.startswith("0x"):
        value = int(text, 16)
        return value & int(mask, 0) if mask else value
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", help="boot this image, laid out as the default one")
    parser.add_argument("case")
    args = parser.parse_args()
    layout = Layout(args.image)
    if args.case == "layout":
        problems = layout_problems(layout)
        if problems:
            sys.exit("FAIL layout:\n  " + "\n  ".join(problems))
        print("PASS layout")
        return
    table = cases(layout)
    if args.case not in table:
        sys.exit("usage: test_hyp.py [--image IMAGE] CASE; cases: layout " + " ".join(sorted(table)))
    name = args.case
    make, expect = table[name]
    run = make().run()
    report = run.report
    problems = []
    if not report.done:
        problems.append("the sample kernel did not finish its report")
    for key, want in expect.items():
        have = value_of(run, key)
        if isinstance(want, Like):
            want = want.value(run)
        if have != want:
            show = (lambda v: "0x%x" % v if isinstance(v, int) and not isinstance(v, bool) else repr(v))
            problems.append("%s: want %s, have %s" % (key, show(want), "none" if have is None else show(have)))
    if problems:
        sys.exit("FAIL %s:\n  %s\n%s" % (name, "\n  ".join(problems), run.describe()))
    print("PASS %s (%.2f s)" % (name, run.duration))


if __name__ == "__main__":
    main()
