#!/usr/bin/env python3
"""A signed image: the sample kernel's image signed by sbsign with a throwaway key and
certificate made by openssl. `zarvo-image inspect` passes it and reports its certificate
table, and refuses a certificate directory or table that is wrong; it passes the image once
sbattach has removed the signature again. With --boot the signed image also boots on QEMU's
own loader, EDK2 and U-Boot's bootefi.

Exit status 0 when every check passed, 1 when one failed, 77 (skipped) when openssl, sbsign,
sbattach, QEMU (for --boot) or the sample kernel is missing."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def le32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def set32(data, at, value):
    data[at:at + 4] = (value & 0xffffffff).to_bytes(4, "little")


def inspect(tool, path):
    return subprocess.run([tool, "inspect", path], capture_output=True, text=True)


def field_line(output, name):
    for line in output.splitlines():
        parts = line.split()
        if name in parts:
            return line
    return ""


def sign(work, tool):
    image = os.path.join(work, "unsigned.img")
    signed = os.path.join(work, "signed.img")
    key, cert = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    subprocess.run([tool, "build", "--kernel", zq.sample_kernel(), "-o", image], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image], check=True, capture_output=True)
    return image, signed


def check_inspection(tool, work, image, signed):
    with open(image, "rb") as f:
        unsigned = f.read()
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    image_end = len(unsigned)
    table, size = le32(data, 0xd8), le32(data, 0xdc)
    check(table == image_end and len(data) == table + size,
          "sbsign did not append one certificate table (directory %#x %#x, file %d bytes)" % (table, size, len(data)))

    r = inspect(tool, signed)
    check(r.returncode == 0 and "checks ok" in r.stdout, "inspect refuses the signed image:\n" + r.stdout + r.stderr)
    for name, value in (("boot_header.image_end", "0x%08x" % image_end),
                        ("certificate_table.offset", "0x%08x" % table),
                        ("certificate_table.size", "%d bytes" % size),
                        ("certificate_table.1.type", "0x0002"),
                        ("file.length", "%d bytes" % len(data))):
        line = field_line(r.stdout, name)
        check(value in line and line.endswith(" ok"), "%s: %r, expected %s ok" % (name, line, value))
    check(not field_line(r.stdout, "pe.directory.certificate"), "the certificate directory is reported twice")

    # Signed, then unsigned again: the signer's checksum stays, and is the file's own.
    unsigned_again = os.path.join(work, "unsigned-again.img")
    shutil.copyfile(signed, unsigned_again)
    subprocess.run(["sbattach", "--remove", unsigned_again], check=True, capture_output=True)
    with open(unsigned_again, "rb") as f:
        again = f.read()
    check(len(again) == image_end and le32(again, 0x98) != 0,
          "sbattach --remove left %d bytes and checksum %#x" % (len(again), le32(again, 0x98)))
    r = inspect(tool, unsigned_again)
    check(r.returncode == 0 and "checks ok" in r.stdout, "inspect refuses the unsigned-again image:\n" + r.stdout)

    def directory(offset, length):
        def apply(d):
            set32(d, 0xd8, offset)
            set32(d, 0xdc, length)
        return apply

    def entry_word(at, value):
        return lambda d: set32(d, table + at, value)

    damages = [
        # what, the field that must say BAD, the change
        ("table inside the image", "certificate_table.offset", directory(image_end - 512, size)),
        ("table behind the file's end", "certificate_table.offset", directory(len(data) + 8, size)),
        ("table reaching past the file's end", "certificate_table.size", directory(table, size + 8)),
        ("table not 8-byte aligned", "certificate_table.offset", directory(table + 4, size - 8)),
        ("bytes behind the table", "file.length", lambda d: d.extend(bytes(8))),
        ("an entry of no length", "certificate_table.1.length", entry_word(0, 0)),
        ("an entry longer than the table", "certificate_table.1.length", entry_word(0, size + 1)),
        ("an entry of another type", "certificate_table.1.type", entry_word(4, 0x00010200)),
        ("a checksum one off", "pe.optional.checksum", lambda d: set32(d, 0x98, le32(d, 0x98) + 1)),
    ]
    failures = []
    for what, name, apply in damages:
        damaged = bytearray(data)
        apply(damaged)
        path = os.path.join(work, "damaged.img")
        with open(path, "wb") as f:
            f.write(damaged)
        r = inspect(tool, path)
        line = field_line(r.stdout, name)
        if r.returncode != 1 or not line.split(",")[0].endswith(" BAD"):
            failures.append("%s: status %d, %s: %r" % (what, r.returncode, name, line))
    check(not failures, "damaged certificate tables passed:\n" + "\n".join(failures))


def check_boots(signed):
    cases = [("QEMU -kernel", zq.direct(signed)),
             ("EDK2 -kernel", zq.edk2(signed, append="console=ttyAMA0", timeout=60)),
             ("U-Boot bootefi", zq.uboot_bootefi(signed, bootargs="console=ttyAMA0", timeout=60))]
    for (name, _), run in zip(cases, zq.run_all([guest for _, guest in cases])):
        r = run.report
        check(r.done and r.get("checksum") == "ok", "%s: the kernel did not run intact\n%s" % (name, run.describe()))
        if name != "QEMU -kernel":
            check(r.get("uefi.ok") == "1", "%s: uefi.error=%s\n%s" % (name, r.get("uefi.error"), run.describe()))
        print("ok: %s boots the signed image" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--boot", action="store_true", help="boot the signed image instead of inspecting it")
    args = ap.parse_args()
    needed = ["openssl", "sbsign", "sbattach"] + ([zq.QEMU] if args.boot else [])
    for program in needed:
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return SKIP
    if not os.path.exists(zq.sample_kernel()):
        print("skipped: no sample kernel at %s" % zq.sample_kernel())
        return SKIP
    if args.work:
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
    work = args.work or tempfile.mkdtemp(prefix="zarvo-signed-")
    try:
        image, signed = sign(work, args.tool)
        if args.boot:
            check_boots(signed)
        else:
            check_inspection(args.tool, work, image, signed)
            print("ok: inspect passes the signed image and refuses damaged certificate tables")
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
