#!/usr/bin/env python3
"""The stub's hand-offs under real firmware: the initrd (EDK2's LoadFile2 device for QEMU
-initrd, and "initrd=" files on a FAT disk under EDK2's shell and U-Boot's bootefi), the random
seed (virtio-rng behind EFI_RNG_PROTOCOL) and the TPM event log (swtpm on tpm-tis-device).

The sample kernel reports what reached it (sample-kernel/handoffs_report.cpp): the initrd's
address, size and CRC-32 from its configuration table, the seed table's count, and the copied
TPM log walked event by event. The host compares them with the initrd it gave and, after the
run, reads PCR 9 from swtpm and compares it with the extends the stub must have made.
"""

import functools
import hashlib
import os
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "system"))
sys.path.insert(0, os.path.join(TESTS, "stub"))
import zarvo_qemu as zq  # noqa: E402
import efi_console_runs as runs  # noqa: E402

FROM_DEVICE = "EFI stub: Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path"
FROM_FILES = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
TIMEOUT = 40.0

Failure = runs.Failure
check = runs.check


def initrd_bytes(size=300001):
    """Deterministic bytes that are not a pattern a short walk could fake."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"zarvo initrd %d" % counter).digest()
        counter += 1
    return bytes(out[:size])


def extend(pcr, digest):
    return hashlib.sha256(pcr + digest).digest()


def stub_lines(output):
    return [line.rstrip("\r\n") for line in runs.stub_lines(output)]


def kernel_report(name, output):
    report = zq.parse_report(output)
    check(report.done, name + ": the kernel did not finish its report", output)
    return report


def check_initrd(name, report, data, output):
    check(report.get("initrd.table") == "found", name + ": no initrd table", output)
    check(report.int("initrd.size") == len(data),
          name + ": initrd size %s, expected %d" % (report.get("initrd.size"), len(data)), output)
    check(report.int("initrd.crc") == zlib.crc32(data),
          name + ": initrd CRC %s, expected 0x%08x" % (report.get("initrd.crc"), zlib.crc32(data)), output)
    check(report.int("initrd.address") % 4096 == 0, name + ": initrd not page aligned", output)


def check_seed(name, report, output, present=True):
    if not present:
        check(report.get("seed.table") == "none", name + ": a seed table without a source", output)
        return
    check(report.get("seed.table") == "found", name + ": no seed table", output)
    # 32 bytes from EFI_RNG_PROTOCOL; these firmwares keep no "RandomSeed" variable.
    check(report.int("seed.count") == 32, name + ": seed count %s" % report.get("seed.count"), output)
    check(report.get("seed.all-zero") == "no", name + ": seed of zeros", output)


def check_tpm_log(name, report, output):
    check(report.get("tpmlog.table") == "found", name + ": no TPM log table", output)
    check(report.int("tpmlog.format") == 2, name + ": log format %s" % report.get("tpmlog.format"), output)
    for key in ("tpmlog.tail", "tpmlog.spec-id", "tpmlog.walk"):
        check(report.get(key) == "ok", name + ": %s=%s" % (key, report.get(key)), output)
    # The load options are measured before the copy: their tagged event is in it.
    check(report.int("tpmlog.pcr9") >= 1, name + ": no PCR 9 event in the copied log", output)
    # Nothing is measured between GetEventLog and the copy.
    check(report.int("tpmlog.final") == 0, name + ": final-events size %s" % report.get("tpmlog.final"), output)


def with_swtpm(work, guest, body):
    state = tempfile.mkdtemp(prefix="swtpm-", dir=work)
    ctrl, swtpm = runs.attach_swtpm(guest, state)
    try:
        output = runs.run_until(guest, lambda text: "zarvo-sample: done" in text, TIMEOUT)
        return body(output, lambda: runs.swtpm_pcr_read(ctrl, 9))
    finally:
        runs.stop_swtpm(swtpm)


# ---- cases ----------------------------------------------------------------------------------

def case_edk2_load_file2(image, work, data):
    """QEMU -initrd: EDK2 offers it through LoadFile2; the stub measures it into PCR 9."""
    name = "edk2 -initrd (LoadFile2), virtio-rng, swtpm"
    path = os.path.join(work, "edk2-initrd.img")
    with open(path, "wb") as f:
        f.write(data)
    append = "console=ttyAMA0"
    guest = zq.edk2(image, append=append, initrd=path, rng=True, timeout=TIMEOUT)

    def body(output, pcr9):
        lines = stub_lines(output)
        check(FROM_DEVICE in lines and MEASURED in lines, name + ": initrd messages", output)
        check(FROM_FILES not in lines, name + ": the initrd= file was loaded too", output)
        report = kernel_report(name, output)
        check_initrd(name, report, data, output)
        check_seed(name, report, output)
        check_tpm_log(name, report, output)
        # EDK2 adds " initrd=initrd" to the load options it passes with -initrd.
        options = (append + " initrd=initrd\0").encode("utf-16-le")
        want = extend(runs.tagged_event_pcr(options), hashlib.sha256(data).digest())
        got = pcr9()
        check(got == want, name + ": PCR 9 %s, expected %s" % (got.hex(), want.hex()), output)
        return name

    return with_swtpm(work, guest, body)


def case_edk2_noinitrd(image, work, data):
    name = "edk2 -initrd with noinitrd"
    path = os.path.join(work, "edk2-noinitrd.img")
    with open(path, "wb") as f:
        f.write(data)
    guest = zq.edk2(image, append="console=ttyAMA0 noinitrd", initrd=path, timeout=TIMEOUT)
    output = runs.run_until(guest, lambda text: "zarvo-sample: done" in text, TIMEOUT)
    report = kernel_report(name, output)
    check(not any("initrd" in line for line in stub_lines(output)), name + ": initrd messages", output)
    check(report.get("initrd.table") == "none", name + ": an initrd table", output)
    # Without virtio-rng EDK2 has no EFI_RNG_PROTOCOL and no seed variable: no seed table.
    check_seed(name, report, output, present=False)
    return name


def case_edk2_shell_file(image, work, data):
    """An "initrd=" file on a FAT disk, the stub started from EDK2's shell (startup.nsh)."""
    name = "edk2 shell, initrd= file on FAT"
    script = b"fs0:\\zarvo.efi console=ttyAMA0 initrd=\\boot\\initrd.img\r\n"
    guest = zq.edk2(None, files={"zarvo.efi": image, "boot/initrd.img": data, "startup.nsh": script},
                    timeout=TIMEOUT)
    output = runs.run_until(guest, lambda text: "zarvo-sample: done" in text, TIMEOUT)
    lines = stub_lines(output)
    check(FROM_FILES in lines, name + ": no file-road message", output)
    check(MEASURED not in lines, name + ": a file initrd was measured", output)
    report = kernel_report(name, output)
    check_initrd(name, report, data, output)
    return name


def case_uboot_file(image, work, data):
    """U-Boot's bootefi: no LoadFile2 initrd device, so the "initrd=" file of its FAT disk."""
    name = "bootefi, initrd= file on FAT, virtio-rng, swtpm"
    bootargs = "console=ttyAMA0 initrd=initrd.img"
    guest = zq.uboot_bootefi(image, bootargs=bootargs, files={"initrd.img": data}, rng=True, timeout=TIMEOUT)
    # uboot_bootefi ends with a power-off, which -no-shutdown (from attach_swtpm) turns into a stop.

    def body(output, pcr9):
        lines = stub_lines(output)
        check(FROM_FILES in lines and FROM_DEVICE not in lines, name + ": initrd messages", output)
        check(MEASURED not in lines, name + ": a file initrd was measured", output)
        report = kernel_report(name, output)
        check_initrd(name, report, data, output)
        check_seed(name, report, output)
        check_tpm_log(name, report, output)
        want = runs.tagged_event_pcr((bootargs + "\0").encode("utf-16-le"))
        got = pcr9()
        check(got == want, name + ": PCR 9 %s, expected %s (options only)" % (got.hex(), want.hex()), output)
        return name

    return with_swtpm(work, guest, body)



def main():
    prepared = zq.stub_image_for_runs("zarvo-handoff-runs-", programs=("swtpm", "mkfs.vfat", "mcopy", "mkenvimage"),
                                      files=(zq.AAVMF_CODE, zq.UBOOT_BIN))
    if prepared is None:
        return 77
    _args, work, image = prepared
    data = initrd_bytes()
    cases = [case_edk2_load_file2, case_edk2_noinitrd, case_edk2_shell_file, case_uboot_file]
    return zq.run_cases([functools.partial(case, image, work, data) for case in cases], Failure)


if __name__ == "__main__":
    sys.exit(main())
