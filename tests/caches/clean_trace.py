#!/usr/bin/env python3
"""Traces the cache probe's clean run through the QEMU gdbstub: every by-address clean, every
segment-and-index clean, every eviction load and every instruction-cache invalidation that
caches_clean_range issues, case by case, and compares them with what the clean routine of the
processor's row must do. QEMU models no caches, so the operations are counted, not their effect.

usage: clean_trace.py --probe BIN --probe-elf ELF --routine NAME --load ADDR -- QEMU-ARGS...
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from image_caches_before_unpack import gdb_remote, register_numbers, scratch, symbols  # noqa: E402

# Encodings with r0 as the operand register, as the clean routines write them.
DCCIMVAC = 0xee070f3e      # mcr p15, 0, r0, c7, c14, 1
DCCI_SEGIDX = 0xee070f5e   # mcr p15, 0, r0, c7, c14, 2
ICIALLU = 0xee070f15       # mcr p15, 0, r0, c7, c5, 0
EVICTION_LOAD = 0xe6903002  # ldr r3, [r0], r2
DCCIALL = 0xee070f1e       # mcr p15, 0, r0, c7, c14, 0

CASES = 6  # as clean_run() lists them; the last one has caches_off_flag set


def find_words(elf, image, start, end, word):
    found = []
    for address in range(start, end, 4):
        if int.from_bytes(image[address:address + 4], "little") == word:
            found.append(address)
    return found


def expected_lines(start, end, line):
    first, last = start & ~(line - 1), ((end - 1) & 0xffffffff) & ~(line - 1)
    return [] if last < first else list(range(first, last + 1, line))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--probe-elf", required=True)
    parser.add_argument("--routine", required=True,
                        choices=["clean_by_line_range", "clean_by_segment_index", "clean_by_eviction_reads",
                                 "clean_whole_dcache_and_unified"])
    parser.add_argument("--load", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--line", type=int, default=64, help="smallest data-cache line (by-line routine)")
    parser.add_argument("--span", type=lambda s: int(s, 0), help="eviction read span")
    parser.add_argument("--stride", type=int, help="eviction read stride")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("qemu", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    qemu_args = args.qemu[1:] if args.qemu[:1] == ["--"] else args.qemu

    sym = symbols(args.probe_elf)
    image = open(args.probe, "rb").read()
    routine = sym[args.routine]
    routine_end = min(v for v in sym.values() if v > routine)
    word = {"clean_by_line_range": DCCIMVAC, "clean_by_segment_index": DCCI_SEGIDX,
            "clean_by_eviction_reads": EVICTION_LOAD, "clean_whole_dcache_and_unified": DCCIALL}[args.routine]
    ops = find_words(args.probe_elf, image, routine, routine_end, word)
    icaches = find_words(args.probe_elf, image, routine, routine_end, ICIALLU)
    if len(ops) != 1 or len(icaches) != 1:
        print("FAIL: cannot find the traced instructions in %s" % args.routine)
        return 1
    op, icache, case_end = args.load + ops[0], args.load + icaches[0], args.load + sym["probe_case_end"]

    workdir = tempfile.mkdtemp(prefix="zarvo-trace-")
    sock = os.path.join(workdir, "gdb.sock")
    command = ["qemu-system-arm"] + qemu_args + [
        "-nographic", "-nic", "none", "-semihosting", "-monitor", "none", "-serial", "none", "-S",
        "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sock, "-gdb", "chardev:gdb0",
        "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.probe, args.load),
        "-device", "loader,addr=0x%x,cpu-num=0" % (args.load + 8)]
    qemu = subprocess.Popen(scratch.owned(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    trace = [{"ops": [], "icache": 0} for _ in range(CASES)]
    failures = []
    try:
        gdb = gdb_remote(sock, time.time() + args.timeout)
        gdb.command("qSupported:xmlRegisters=arm")
        register_numbers(gdb)  # the stub describes its registers before it reads them
        for address in (op, icache, case_end):
            gdb.command("Z0,%x,4" % address)
        case = 0
        while case < CASES:
            stop = gdb.command("c")
            if stop[:1] in ("W", "X"):
                break
            pc = gdb.read_register(15)
            if pc == case_end:
                case += 1
            elif pc == op:
                trace[case]["ops"].append(gdb.read_register(0))
            elif pc == icache:
                trace[case]["icache"] += 1
            else:
                raise RuntimeError("stopped at 0x%x (%s)" % (pc, stop))
            gdb.command("z0,%x,4" % pc)
            gdb.command("s")
            gdb.command("Z0,%x,4" % pc)
        if case < CASES:
            failures.append("the clean run ended after %d of %d cases" % (case, CASES))
    except Exception as error:
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        qemu.kill()
        output = qemu.communicate()[0].decode(errors="replace")

    ranges = [(0x80000010, 0x80000041), (0x7ffffff0, 0x80000010), (0x80000040, 0x80000040),
              (0x80000041, 0x80000042), (0xffffff80, 0xfffffff0), (0x80000010, 0x80000041)]
    for i, (t, (start, end)) in enumerate(zip(trace, ranges)):
        flag = i == CASES - 1
        if args.routine == "clean_by_line_range":
            want = [] if flag else expected_lines(start, end, args.line)
            want_icache = 1  # the instruction cache is invalidated with the flag set too
        elif args.routine == "clean_by_segment_index":
            want = [] if flag else [(index << 26) | (segment << 5) for segment in range(7, -1, -1)
                                    for index in range(63, -1, -1)]
            want_icache = 0 if flag else 1
        elif args.routine == "clean_whole_dcache_and_unified":
            want = [] if flag else [0]
            want_icache = 1  # the instruction cache is invalidated with the flag set too
        else:
            base = None if flag or not t["ops"] else t["ops"][0]
            want = [] if base is None else list(range(base, base + args.span, args.stride))
            want_icache = 0 if flag else 1
            if base is not None and not (args.load <= base < args.load + len(image)) or (base or 0) % 64:
                failures.append("case %d: reads start at 0x%x, not in the running code" % (i, base))
        print("case %d [0x%08x, 0x%08x)%s: %d operations%s, %d instruction-cache invalidations"
              % (i, start, end, " flag set" if flag else "", len(t["ops"]),
                 (" 0x%08x..0x%08x" % (t["ops"][0], t["ops"][-1])) if t["ops"] else "", t["icache"]))
        if t["ops"] != want:
            failures.append("case %d: %d operations, expected %d" % (i, len(t["ops"]), len(want)))
        if t["icache"] != want_icache:
            failures.append("case %d: %d instruction-cache invalidations, expected %d"
                            % (i, t["icache"], want_icache))
    if failures:
        print(output[-2000:])
        for f in failures:
            print("FAIL:", f)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
