#!/usr/bin/env python3
"""Runs the cache probe under QEMU and checks its report.

usage: run_probe.py --probe BIN [--row N --family F] [--load ADDR] [--entry-sctlr-clear MASK]
                    [--table ADDR] [--timeout S] -- QEMU-ARGS...

Board run (default): QEMU's -kernel loader places the probe, or with --load QEMU's generic
loader at ADDR (for boards without -kernel, such as -M none); the probe must report the table
row N and the routine family F that the processor's main ID selects, and PASS. With
--entry-sctlr-clear the SCTLR that the probe found at its entry must have those bits clear, so
that the run covers what it is there for.
Table run (--table ADDR): the probe is placed at ADDR and entered at its second word, which
checks build_section_map's tables for a set of kernel addresses.
"""
import argparse
import re
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
import scratch  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--row", type=int)
    parser.add_argument("--family")
    parser.add_argument("--table", type=lambda s: int(s, 0))
    parser.add_argument("--load", type=lambda s: int(s, 0))
    parser.add_argument("--entry-sctlr-clear", type=lambda s: int(s, 0))
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("qemu", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    qemu_args = args.qemu[1:] if args.qemu[:1] == ["--"] else args.qemu

    command = ["qemu-system-arm"] + qemu_args + ["-nographic", "-nic", "none", "-semihosting",
                                                "-monitor", "none", "-serial", "none"]
    if args.table is not None:
        command += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.probe, args.table),
                    "-device", "loader,addr=0x%x,cpu-num=0" % (args.table + 4)]
    elif args.load is not None:
        command += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.probe, args.load),
                    "-device", "loader,addr=0x%x,cpu-num=0" % args.load]
    else:
        command += ["-kernel", args.probe]
    try:
        run = subprocess.run(scratch.owned(command), stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as error:
        out = (error.stdout or b"") + (error.stderr or b"")
        print(out.decode(errors="replace")[-3000:])
        print("FAIL: the guest did not finish within %g s" % args.timeout)
        return 1
    # Semihosting output arrives on stderr; drop QEMU's own chatter about audio.
    report = [l for l in (run.stdout + run.stderr).decode(errors="replace").splitlines()
              if l and not l.startswith(("audio:", "ALSA", "alsa:", "qemu: module"))]
    print("\n".join(report))
    failures = []
    if run.returncode != 0:
        failures.append("exit status %d" % run.returncode)
    if "PASS" not in report:
        failures.append("no PASS in the report")
    if args.row is not None and ("row %08x" % args.row) not in report:
        failures.append("expected table row %d" % args.row)
    if args.family is not None and ("family " + args.family) not in report:
        failures.append("expected routine family " + args.family)
    if args.entry_sctlr_clear is not None:
        entry = [int(l.split()[1], 16) for l in report if l.startswith("sctlr-entry ")]
        if not entry or entry[0] & args.entry_sctlr_clear:
            failures.append("SCTLR at the entry does not have 0x%x clear" % args.entry_sctlr_clear)
    if args.table is not None and len([l for l in report if re.match(r"kernel \w+ attributes", l)]) != 12:
        failures.append("not every kernel address was checked")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
