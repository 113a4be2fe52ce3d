#!/usr/bin/env python3
"""Shows that the HYP tests see each register write of hyp_environment_setup.

usage: setup_mutants.py [--jobs N]      (ZARVO_BUILD_DIR names the build directory)

For each of the set-up's writes of HCR, HCPTR, HSTR, HSCTLR, HDCR, SCTLR, VPIDR and VMPIDR, a
copy of the built image gets that one MCR replaced by a no-op (mov r0, r0, same condition),
and the seeded HYP cases of test_hyp.py boot the copy. Every copy must fail at least one case;
the unchanged image must pass them all. Prints a line per write with the cases that failed and
the first reason of each, and exits 1 when a copy passes everything or the control fails.
A copy that hangs costs test_hyp.py's time-out (20 s); the runs go side by side.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import zarvo_qemu as zq  # noqa: E402

CASES = ("loader-hyp", "loader-hyp-moved", "handoff-hyp-mmu-off")

# (opc1, CRn, CRm, opc2) of the CP15 registers whose writes are mutated.
WRITES = {
    (4, 1, 1, 0): "HCR", (4, 1, 1, 2): "HCPTR", (4, 1, 1, 3): "HSTR", (4, 1, 0, 0): "HSCTLR",
    (4, 1, 1, 1): "HDCR", (0, 1, 0, 0): "SCTLR", (4, 0, 0, 0): "VPIDR", (4, 0, 0, 5): "VMPIDR",
}


def cp15_write(word):
    """(opc1, CRn, CRm, opc2) when word is an MCR to CP15, else None."""
    if word & 0x0F100F10 != 0x0E000F10 or word >> 28 == 0xF:
        return None
    return (word >> 21) & 7, (word >> 16) & 15, word & 15, (word >> 5) & 7


def setup_writes(image, symbols):
    """{register name: file offset of its write} inside hyp_environment_setup."""
    start, end = symbols["hyp_environment_setup"], symbols["hyp_call_handler"]
    found = {}
    for offset in range(start, end, 4):
        word = int.from_bytes(image[offset:offset + 4], "little")
        name = WRITES.get(cp15_write(word))
        if name is None:
            continue
        if name in found:
            sys.exit("hyp_environment_setup writes %s twice (0x%x, 0x%x)" % (name, found[name], offset))
        found[name] = offset
    missing = sorted(set(WRITES.values()) - set(found))
    if missing:
        sys.exit("hyp_environment_setup has no write of " + ", ".join(missing))
    return found


def run_case(image_path, case):
    """(passed, first reason) of test_hyp.py CASE on the image."""
    p = subprocess.run([sys.executable, os.path.join(HERE, "test_hyp.py"), "--image", image_path, case],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode == 0:
        return True, ""
    lines = p.stdout.splitlines()
    reasons = [l.strip() for l in lines[1:] if l.startswith("  ")]
    return False, reasons[0] if reasons else (lines[0] if lines else "exit status %d" % p.returncode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    with open(zq.default_image(), "rb") as f:
        image = f.read()
    writes = setup_writes(image, zq.elf_symbols(zq.default_elf()))

    work = tempfile.mkdtemp(prefix="zarvo-hyp-mutants-")
    try:
        variants = {"(unchanged)": zq.default_image()}
        for name, offset in writes.items():
            word = int.from_bytes(image[offset:offset + 4], "little")
            mutant = bytearray(image)
            mutant[offset:offset + 4] = ((word & 0xF0000000) | 0x01A00000).to_bytes(4, "little")
            path = os.path.join(work, "without-%s.img" % name)
            with open(path, "wb") as f:
                f.write(mutant)
            variants["no " + name] = path
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {(v, c): pool.submit(run_case, path, c) for v, path in variants.items() for c in CASES}
            results = {key: future.result() for key, future in futures.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    bad = []
    for variant in variants:
        failed = [(c, results[(variant, c)][1]) for c in CASES if not results[(variant, c)][0]]
        if variant == "(unchanged)":
            print("%-12s %s" % (variant, "passes every case" if not failed else "FAILS"))
            if failed:
                bad.append(variant)
        else:
            print("%-12s %s" % (variant, "%d of %d cases fail" % (len(failed), len(CASES)) if failed else
                                "SURVIVES: no case fails"))
            if not failed:
                bad.append(variant)
        for case, reason in failed:
            print("    %-20s %s" % (case, reason))
    if bad:
        print("FAIL: " + ", ".join(bad))
        return 1
    print("PASS: every write of the HYP set-up is seen")
    return 0


if __name__ == "__main__":
    sys.exit(main())
