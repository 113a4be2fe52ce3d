#!/usr/bin/env python3
"""Boots one HYP or hand-off case under QEMU and checks what the stand-in kernel reports.

usage: run_case.py --tool ZARVO_IMAGE --programs DIR [--kit DIR] CASE

The stand-in kernel (kernel.S) prints one line "ZK pc=.. r0=.. ..." and "END"; QEMU is stopped
as soon as "END" arrives, or after a timeout (a hung guest fails the case).
"""
import argparse
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

RAM = 0x40000000
KERNEL_STASH = 0x50000000  # the test kit's decoder copies the raw kernel from here
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
TIMEOUT = 15.0

# Hand-off layout: QEMU's own tree sits at the RAM start, the caller behind it.
CALLER = 0x40200000
CALLER_PARAMETERS = CALLER + 0x1000
CALLER_TABLES = CALLER + 0x4000
HANDOFF_KERNEL = 0x44008000  # a 2 MiB-aligned base + 0x8000
HANDOFF_IMAGE = 0x48000000
SECOND_IMAGE = 0x49000000

MODE_SVC, MODE_HYP = 0x13, 0x1A


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            table[parts[-1]] = (int(parts[0], 16), int(parts[1], 16) if len(parts) == 4 else 0)
    return table


def moved_address(sym, kernel, kernel_size, name):
    """Where a symbol of the start-up code lies after the image moved behind the kernel."""
    destination = (kernel + kernel_size + 0x900) & ~0xFF
    source = sym["relocate_if_overlapping"][0] & ~0x1F
    return destination + sym[name][0] - source


def uboot_flash(tmp, commands):
    tmp = tempfile.mkdtemp(dir=tmp)
    env = os.path.join(tmp, "env.txt")
    with open(env, "w") as f:
        f.write("bootdelay=0\nbootcmd=%s; poweroff\n" % commands)
    envbin = os.path.join(tmp, "env.bin")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", envbin, env], check=True)
    flash = os.path.join(tmp, "flash1.img")
    with open(flash, "wb") as f:
        f.truncate(64 << 20)
        with open(envbin, "rb") as e:
            f.write(e.read())
    return ["-bios", UBOOT, "-drive", "if=pflash,unit=1,format=raw,file=" + flash]


def loader(path, addr, start=False):
    arg = "loader,file=%s,addr=0x%x,force-raw=on" % (path, addr)
    if start:
        arg = "loader,file=%s,addr=0x%x,cpu-num=0" % (path, addr)
    return ["-device", arg]


def words(addr, values):
    args = []
    for i, v in enumerate(values):
        args += ["-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (addr + 4 * i, v)]
    return args


def run_qemu(machine, args):
    cmd = ["qemu-system-arm", "-M", machine, "-cpu", "cortex-a15", "-m", "512", "-display", "none",
           "-serial", "stdio", "-monitor", "none", "-nic", "none"] + args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    output = b""
    deadline = time.monotonic() + TIMEOUT
    while b"\nEND" not in output and time.monotonic() < deadline:
        if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        output += chunk
    proc.kill()
    _, err = proc.communicate()
    text = output.decode("latin-1")
    if "\nEND" not in text:
        sys.exit("FAIL: no report from the kernel within %.0f s\n--- output:\n%s\n--- qemu:\n%s" %
                 (TIMEOUT, text, err.decode("latin-1")))
    line = [l for l in text.splitlines() if l.startswith("ZK ")][-1]
    return line, {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]+)", line)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--programs", required=True)
    ap.add_argument("--kit")
    ap.add_argument("case")
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zarvo-hyp-")
    try:
        check(a, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def check(a, tmp):
    kernel_bin = os.path.join(a.programs, "kernel.bin")
    caller_bin = os.path.join(a.programs, "handoff_caller.bin")
    kernel_size = os.path.getsize(kernel_bin)
    img, elf = os.path.join(tmp, "image"), os.path.join(tmp, "image.elf")
    build = [a.tool, "build", "--kernel", kernel_bin, "-o", img, "--elf", elf]
    if a.kit:
        build += ["--kit", a.kit]
    subprocess.run(build, check=True, stdout=subprocess.DEVNULL)
    sym = symbols(elf)
    launch = sym["kernel_launch_vector_table"][0]
    stash = loader(kernel_bin, KERNEL_STASH)
    # The placeholder cache table has one catch-all row and leaves the MMU as it finds it.
    caches_act = sym["processor_cache_table"][1] > 20

    # Each case: machine, QEMU arguments, and the expected report.
    hyp, svc = "virt,virtualization=on", "virt"
    direct = ["-kernel", img] + stash
    uboot_at = 0x41000000
    cases = {
        # QEMU's own loader: image at RAM + 0x10000, kernel at RAM + 0x8000, no move.
        "direct-hyp": (hyp, direct, dict(mode=MODE_HYP, hvbar=0x40010000 + launch, r1=0xFFFFFFFF,
                                          r2=0x48000000, pc=RAM + 0x8000)),
        "direct-hyp-gicv3": (hyp + ",gic-version=3", direct,
                             dict(mode=MODE_HYP, hvbar=0x40010000 + launch, hsre=9, pc=RAM + 0x8000)),
        "direct-svc": (svc, direct, dict(mode=MODE_SVC, r1=0xFFFFFFFF, r2=0x48000000, pc=RAM + 0x8000)),
        # QEMU's generic loader starts the image at a 128 MiB boundary: the kernel goes to
        # +0x8000, over the running image, which moves behind it first.
        "loader-hyp-moved": (hyp, loader(img, 0x48000000, start=True) + stash,
                             dict(mode=MODE_HYP, pc=0x48008000, r1=0, r2=0,
                                  hvbar=moved_address(sym, 0x48008000, kernel_size, "kernel_launch_vector_table"))),
        "uboot-hyp": (hyp, uboot_flash(tmp, "bootz 0x%x - ${fdtcontroladdr}" % uboot_at) + loader(img, uboot_at) + stash,
                      dict(mode=MODE_HYP, hvbar=uboot_at + launch, r1=0, pc=RAM + 0x8000, fdt=0xEDFE0DD0)),
        "uboot-hyp-moved": (hyp, uboot_flash(tmp, "cp.b 0x%x 0x40008000 0x%x; bootz 0x40008000 - ${fdtcontroladdr}" %
                                              (uboot_at, os.path.getsize(img))) + loader(img, uboot_at) + stash,
                            dict(mode=MODE_HYP, r1=0, pc=RAM + 0x8000, fdt=0xEDFE0DD0,
                                 hvbar=moved_address(sym, RAM + 0x8000, kernel_size, "kernel_launch_vector_table"))),
        "uboot-svc": (svc, uboot_flash(tmp, "bootz 0x%x - ${fdtcontroladdr}" % uboot_at) + loader(img, uboot_at) + stash,
                      dict(mode=MODE_SVC, r1=0, pc=RAM + 0x8000, fdt=0xEDFE0DD0)),
    }

    handoff_common = loader(caller_bin, CALLER, start=True) + loader(img, HANDOFF_IMAGE) + stash
    handoff_expect = dict(pc=HANDOFF_KERNEL, r0=0, r1=0xFFFFFFFF, r2=RAM, fdt=0xEDFE0DD0)
    entry = HANDOFF_IMAGE + sym["uefi_handoff_entry"][0]
    for mode_name, machine in (("svc", svc), ("hyp", hyp)):
        for mmu in (0, 1):
            args = handoff_common + words(CALLER_PARAMETERS, [entry, HANDOFF_KERNEL, mmu, RAM, CALLER_TABLES])
            expect = dict(handoff_expect)
            if mode_name == "svc":
                expect["mode"] = MODE_SVC
                if mmu == 0 or caches_act:
                    expect["sctlr_m"] = 0
            else:
                expect["mode"] = MODE_HYP
                expect["hvbar"] = HANDOFF_IMAGE + launch
                if mmu:
                    # Through the launch table's in-HYP entry: the firmware's HSCTLR with the MMU,
                    # the data cache and TE cleared; the instruction cache stays on.
                    expect["hsctlr_mask"] = (0x40001005, 0x1000)
                else:
                    # Set up afresh and entered from SVC through offset 0x14.
                    expect["hsctlr"] = 0
            cases["handoff-%s-mmu-%s" % (mode_name, "on" if mmu else "off")] = (machine, args, expect)

    # The HVC service: request 2 refused, request 0 moves HVBAR, request 1 enters the kernel.
    cases["hvc-service"] = (hyp, loader(caller_bin, CALLER, start=True) + loader(img, HANDOFF_IMAGE) +
                            loader(img, SECOND_IMAGE) + loader(kernel_bin, HANDOFF_KERNEL) +
                            words(CALLER_PARAMETERS, [HANDOFF_IMAGE + sym["hyp_environment_setup"][0],
                                                      HANDOFF_KERNEL, 2,
                                                      SECOND_IMAGE + sym["hvc_service_vector_table"][0]]),
                            dict(mode=MODE_HYP, pc=HANDOFF_KERNEL, r0=1, r1=HANDOFF_KERNEL, r2=0x0BADCA11, r3=0,
                                 hvbar=SECOND_IMAGE + sym["hvc_service_vector_table"][0]))

    if a.case not in cases:
        sys.exit("unknown case %s; cases: %s" % (a.case, " ".join(sorted(cases))))
    machine, args, expect = cases[a.case]
    line, got = run_qemu(machine, args)
    print(line)
    problems = []
    for key, want in expect.items():
        if key == "mode":
            have = got["cpsr"] & 0x1F
        elif key == "sctlr_m":
            have = got["sctlr"] & 1
        elif key == "hsre":
            have = got.get("hsre", 0) & want
        elif key == "hsctlr_mask":
            mask, want = want
            have = got.get("hsctlr", 0) & mask
        else:
            have = got.get(key)
        if have != want:
            problems.append("%s: want 0x%x, have %s" % (key, want, "none" if have is None else "0x%x" % have))
    if problems:
        sys.exit("FAIL %s:\n  %s" % (a.case, "\n  ".join(problems)))
    print("PASS", a.case)


if __name__ == "__main__":
    main()
