#!/usr/bin/env python3
"""Boots a built image under QEMU with the gdbstub, stops at unpack_payload and checks that the
caches are already on there: SCTLR has the MMU and both caches on, TTBR0 points at the 16 KiB
table below the kernel address (unpack_payload's first argument), and that table holds the
identity section map. On the way, every call of caches_clean_range is recorded: one of them
must clean exactly that table before the MMU is switched to it.

usage: image_caches_before_unpack.py --image IMG --elf ELF --load ADDR
                                     (--attributes 0x0e|0x1e | --protection-unit)
                                     [--moved] [--generic-loader] -- QEMU-ARGS...
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

# The gdbstub's socket directory and QEMU go with the script, however it ends.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
import scratch  # noqa: E402


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


class gdb_remote:
    def __init__(self, path, deadline):
        self.deadline = deadline
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(max(0.1, deadline - time.time()))
        self.buffer = b""

    def _read_packet(self):
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-fA-F]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                self.sock.sendall(b"+")
                return m.group(1).decode()
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("gdbstub closed")
            self.buffer += chunk

    def command(self, text):
        payload = text.encode()
        self.sock.sendall(b"$" + payload + b"#%02x" % (sum(payload) & 0xff))
        return self._read_packet()

    def read_register(self, number):
        reply = self.command("p%x" % number)
        return int.from_bytes(bytes.fromhex(reply), "little")

    def read_memory(self, address, length):
        data = b""
        while len(data) < length:
            n = min(1024, length - len(data))
            data += bytes.fromhex(self.command("m%x,%x" % (address + len(data), n)))
        return data

    def target_xml(self, name):
        text, offset = "", 0
        while True:
            reply = self.command("qXfer:features:read:%s:%x,%x" % (name, offset, 4000))
            text += reply[1:]
            offset += len(reply) - 1
            if reply[0] == "l":
                return text


def register_numbers(gdb):
    numbers = {}
    main = gdb.target_xml("target.xml")
    for include in re.findall(r'<xi:include href="([^"]+)"', main) + ["target.xml"]:
        xml = main if include == "target.xml" else gdb.target_xml(include)
        regnum = 0
        for m in re.finditer(r"<reg ([^>]*)/?>", xml):
            attributes = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
            if "regnum" in attributes:
                regnum = int(attributes["regnum"])
            numbers.setdefault(attributes.get("name"), regnum)
            regnum += 1
    return numbers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--load", type=lambda s: int(s, 0), required=True)
    parser.add_argument("--attributes", type=lambda s: int(s, 0), help="RAM attributes of the section map")
    parser.add_argument("--protection-unit", action="store_true",
                        help="a protection-unit row: caches on, no table (QEMU reads the unit's enable bit as 0)")
    parser.add_argument("--moved", action="store_true", help="the image moves before it decompresses")
    parser.add_argument("--generic-loader", action="store_true",
                        help="place the image with QEMU's generic loader (no boot registers) instead of -kernel")
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("qemu", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.attributes is None and not args.protection_unit:
        parser.error("--attributes or --protection-unit")
    qemu_args = args.qemu[1:] if args.qemu[:1] == ["--"] else args.qemu

    sym = symbols(args.elf)
    unpack = args.load + sym["unpack_payload"]
    cleans = [args.load + sym["caches_clean_range"]]
    if args.moved:
        # The copy goes to the first multiple of 256 more than 2 KiB past the kernel's end; the
        # kernel address is the RAM start (a multiple of 2 MiB under the load) + 0x8000.
        size = int.from_bytes(open(args.image, "rb").read()[sym["payload_size_word"]:sym["payload_size_word"] + 4],
                              "little")
        kernel = (args.load & ~0x1fffff) + 0x8000
        destination = (kernel + size + 0x900) & ~0xff
        source = (args.load + sym["relocate_if_overlapping"]) & ~0x1f
        unpack += destination - source
        cleans.append(cleans[0] + destination - source)

    workdir = tempfile.mkdtemp(prefix="zarvo-gdb-")
    sock = os.path.join(workdir, "gdb.sock")
    command = ["qemu-system-arm"] + qemu_args + [
        "-nographic", "-nic", "none", "-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sock,
        "-gdb", "chardev:gdb0"]
    if args.generic_loader:
        command += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (args.image, args.load),
                    "-device", "loader,addr=0x%x,cpu-num=0" % args.load]
    else:
        command += ["-kernel", args.image]  # QEMU places it at --load
    qemu = subprocess.Popen(scratch.owned(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    failures = []
    try:
        deadline = time.time() + args.timeout
        gdb = gdb_remote(sock, deadline)
        gdb.command("qSupported:xmlRegisters=arm")
        numbers = register_numbers(gdb)
        # With the Security Extensions the gdbstub shows both banks of the banked registers; a
        # guest in the Secure state (SCR.NS = 0) works on the "_S" copies.
        scr = next((n for n in ("SCR_S", "SCR") if n in numbers), None)
        secure = scr is not None and "SCTLR_S" in numbers and gdb.read_register(numbers[scr]) & 1 == 0
        for name in ("SCTLR", "TTBR0", "DACR"):
            for candidate in ((name + "_S", name + "_EL1_S") if secure else ()) + (name, name + "_EL1"):
                if candidate in numbers:
                    numbers[name] = numbers[candidate]
                    break
        for name in ("SCTLR",) if args.protection_unit else ("SCTLR", "TTBR0", "DACR"):
            if name not in numbers:
                failures.append("gdbstub has no %s register" % name)
        if failures:
            raise RuntimeError("; ".join(failures))
        for address in [unpack] + cleans:
            if not gdb.command("Z0,%x,4" % address).startswith("OK"):
                raise RuntimeError("cannot set a breakpoint at 0x%x" % address)
        # Every clean before the decompression, with its range and the MMU state at the call.
        clean_calls = []
        while True:
            stop = gdb.command("c")
            pc = gdb.read_register(15)
            if pc not in cleans:
                break
            clean_calls.append((gdb.read_register(0), gdb.read_register(1), gdb.read_register(numbers["SCTLR"]),
                                gdb.read_register(numbers["TTBR0"]) if "TTBR0" in numbers else 0))
            gdb.command("z0,%x,4" % pc)  # step over the breakpoint
            gdb.command("s")
            gdb.command("Z0,%x,4" % pc)
        kernel = gdb.read_register(0)
        sctlr = gdb.read_register(numbers["SCTLR"])
        ttbr0 = gdb.read_register(numbers["TTBR0"]) if "TTBR0" in numbers else 0
        print("stop %s pc 0x%08x kernel 0x%08x SCTLR 0x%08x TTBR0 0x%08x" % (stop, pc, kernel, sctlr, ttbr0))
        if pc != unpack:
            failures.append("stopped at 0x%x, not at unpack_payload 0x%x" % (pc, unpack))
        if args.protection_unit:
            if sctlr & 0x1004 != 0x1004:
                failures.append("data or instruction cache off at unpack_payload: SCTLR 0x%x" % sctlr)
            raise StopIteration
        if sctlr & 0x1005 != 0x1005:
            failures.append("MMU, data cache or instruction cache off at unpack_payload: SCTLR 0x%x" % sctlr)
        table = (kernel - 0x4000) & ~0x3fff
        for start, end, sctlr_then, ttbr0_then in clean_calls:
            print("caches_clean_range [0x%08x, 0x%08x) with SCTLR 0x%08x TTBR0 0x%08x"
                  % (start, end, sctlr_then, ttbr0_then))
        # The new table reaches memory before the MMU walks it: it is cleaned while this MMU
        # is still off (or on the loader's map), before TTBR0 points at it.
        if not any(start == table and end == table + 0x4000 and (sctlr_then & 1 == 0 or ttbr0_then & ~0x3fff != table)
                   for start, end, sctlr_then, ttbr0_then in clean_calls):
            failures.append("the translation table was not cleaned before the MMU was switched to it")
        if ttbr0 & ~0x3fff != table:
            failures.append("TTBR0 0x%x is not the table 0x%x below the kernel" % (ttbr0, table))
        raw = gdb.read_memory(table, 0x4000)
        window = table & ~0x3ffff
        code = (unpack >> 20, (unpack >> 20) + 1)
        bad = 0
        for i in range(4096):
            got = int.from_bytes(raw[4 * i:4 * i + 4], "little")
            b = i << 20
            # The code sections are those of build_section_map, near unpack_payload: allow
            # either value for the MiB around the running image.
            cached = window <= b < window + 0x10000000
            want = b | 0xc02 | (args.attributes if cached else 0x10)
            if got != want and not (abs(i - code[0]) <= 1 and got == b | 0xc00 | args.attributes):
                if bad < 4:
                    failures.append("entry %d: 0x%08x, expected 0x%08x" % (i, got, want))
                bad += 1
        print("table at 0x%08x: %d entries differ from the identity map" % (table, bad))
    except StopIteration:
        pass
    except Exception as error:  # a hung or refused guest fails the test
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        qemu.kill()
        output = qemu.communicate()[0].decode(errors="replace")
    if failures:
        print(output[-2000:])
        for f in failures:
            print("FAIL:", f)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
