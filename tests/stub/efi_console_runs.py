#!/usr/bin/env python3
"""The image started as a UEFI application by EDK2 (QEMU -kernel with -append) and by U-Boot's
bootefi: the stub's levelled console lines, the command-line cut at 1023 bytes, and PCR 9 of a
software TPM (swtpm) after the run, compared with the extend of the load options' tagged event
computed here.

Each guest is read until the stub is done (EDK2 goes back to its boot manager, which prints
"BdsDxe:"; U-Boot reaches the echo behind bootefi; a kernel that was reached prints its report) or a hard timeout,
then QEMU is killed. PCR 9 is read from swtpm afterwards: swtpm keeps running when QEMU goes
away, and its control channel accepts a new data channel (CMD_SET_DATAFD), over which a
TPM2_PCR_Read is sent. swtpm runs as a child of the script, not as a daemon, so that it ends
with the script however the script ends.
"""

import array
import functools
import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import scratch  # noqa: E402
import zarvo_qemu as zq  # noqa: E402

BANNER = "EFI stub: Booting Zarvo Kernel..."
LINE = re.compile(r"EFI stub: [^\r\n]*\r*\n?")
TIMEOUT = 20.0


class Failure(Exception):
    pass


def check(condition, message, output=""):
    if not condition:
        raise Failure(message + ("\n--- console ---\n" + output[-3000:] if output else ""))


# ---- guests ---------------------------------------------------------------------------------

def run_until(guest, done, timeout=TIMEOUT):
    """Runs the guest until done(output) holds, QEMU exits or the timeout passes; kills QEMU."""
    return guest.run_until(done, timeout=timeout)[0]


def stub_finished(text):
    """EDK2 is back in its boot manager, or the kernel was reached. The kernel's first report
    line is enough: QEMU must not get to power off, which would end swtpm and its PCRs."""
    return "zarvo-sample:" in text or "BdsDxe:" in text


def attach_swtpm(guest, state):
    """Starts swtpm with its state in state and attaches it to the guest: the path of its
    control channel and the swtpm process, for stop_swtpm()."""
    ctrl = os.path.join(state, "ctrl")
    swtpm = subprocess.Popen(scratch.owned(["swtpm", "socket", "--tpmstate", "dir=" + state, "--ctrl",
                                            "type=unixio,path=" + ctrl, "--tpm2",
                                            "--log", "file=" + os.path.join(state, "log")]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(ctrl) and swtpm.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    # A kernel that is reached powers off; QEMU exiting would shut swtpm down with it. With
    # -no-shutdown QEMU only stops, and is killed once the output is read.
    guest.add("-no-shutdown")
    guest.add("-chardev", "socket,id=chrtpm,path=" + ctrl, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
              "-device", "tpm-tis-device,tpmdev=tpm0")
    return ctrl, swtpm


def swtpm_pcr_read(ctrl_path, pcr, alg=0x000B):
    """PCR value of a running swtpm through a fresh data channel (TPM2_PCR_Read)."""
    ctrl = socket.socket(socket.AF_UNIX)
    ctrl.settimeout(5)
    ctrl.connect(ctrl_path)
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    mine.settimeout(5)
    cmd_set_datafd = 16
    ctrl.sendmsg([struct.pack(">I", cmd_set_datafd)],
                 [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [theirs.fileno()]))])
    result = struct.unpack(">I", ctrl.recv(4))[0]
    theirs.close()
    if result != 0:
        raise Failure("swtpm refused CMD_SET_DATAFD: %d" % result)
    select_bytes = bytearray(3)
    select_bytes[pcr // 8] |= 1 << (pcr % 8)
    body = struct.pack(">IHB", 1, alg, 3) + bytes(select_bytes)
    mine.sendall(struct.pack(">HII", 0x8001, 10 + len(body), 0x17E) + body)
    response = mine.recv(4096)
    _tag, _size, rc = struct.unpack(">HII", response[:10])
    if rc != 0:
        raise Failure("TPM2_PCR_Read failed: 0x%x" % rc)
    # pcrUpdateCounter, TPML_PCR_SELECTION (count, hash, size, select), TPML_DIGEST.
    offset = 10 + 4
    count = struct.unpack(">I", response[offset:offset + 4])[0]
    offset += 4
    for _ in range(count):
        size = response[offset + 2]
        offset += 3 + size
    digests = struct.unpack(">I", response[offset:offset + 4])[0]
    offset += 4
    if digests != 1:
        raise Failure("PCR %d: no %x bank" % (pcr, alg))
    size = struct.unpack(">H", response[offset:offset + 2])[0]
    return response[offset + 2:offset + 2 + size]


def stop_swtpm(swtpm):
    swtpm.terminate()
    swtpm.wait()


# ---- expectations ---------------------------------------------------------------------------

def stub_lines(output):
    return [m.group(0) for m in LINE.finditer(output)]


def expected_cut(text):
    """Bytes the stub keeps of an ASCII line without quotes: all of it below 1024 bytes, else
    the text before the last blank met before the count reached 1024."""
    if len(text) < 1024:
        return len(text)
    cut = 0
    for i, c in enumerate(text[:1024]):
        if c in " \t\v\f\r":
            cut = i
    return cut


def tagged_event_pcr(options_bytes):
    digest = hashlib.sha256(options_bytes).digest()
    return hashlib.sha256(b"\0" * 32 + digest).digest()


def image_has_debug_messages(image):
    with open(image, "rb") as f:
        return b"\x017DEBUG: " in f.read()


def common_checks(name, output, debug_expected, quiet=False, debug=False):
    lines = stub_lines(output)
    for line in lines:
        # The stub ends its lines with CR LF; U-Boot's serial console adds a CR of its own.
        check(line.endswith("\r\n"), name + ": stub line without CR LF: %r" % line, output)
    if quiet:
        check(BANNER not in output, name + ": banner printed under quiet", output)
        for line in lines:
            check(line.startswith("EFI stub: ERROR: "), name + ": non-error line under quiet: %r" % line, output)
    else:
        check(any(l.rstrip("\r\n") == BANNER for l in lines), name + ": no banner", output)
    debug_lines = [l for l in lines if l.startswith("EFI stub: DEBUG: ")]
    if debug:
        check(not debug_expected or debug_lines, name + ": no debug line under efi=debug", output)
    else:
        check(not debug_lines, name + ": debug line without efi=debug", output)
    return lines


# ---- cases ----------------------------------------------------------------------------------

def long_line():
    return " ".join(chr(ord("a") + i) * 99 for i in range(11)) + " "


def case_edk2(image, work, append, quiet=False, debug=False, tpm=False, cut=None):
    state = tempfile.mkdtemp(prefix="swtpm-", dir=work) if tpm else None
    guest = zq.edk2(image, append=append)
    ctrl = swtpm = None
    try:
        if tpm:
            ctrl, swtpm = attach_swtpm(guest, state)
        output = run_until(guest, stub_finished)
        name = "edk2 %r" % (append[:40] + ("..." if len(append) > 40 else ""))
        common_checks(name, output, image_has_debug_messages(image), quiet, debug)
        if cut is not None:
            want = "EFI stub: ERROR: Command line is too long: truncated to %d bytes" % cut
            check(want in [l.rstrip("\r\n") for l in stub_lines(output)],
                  name + ": no truncation message for %d bytes" % cut, output)
        else:
            check("Command line is too long" not in output, name + ": unexpected truncation", output)
        if tpm:
            # EDK2 passes -append as UTF-16 with its NUL in the load options.
            options = (append + "\0").encode("utf-16-le")
            pcr = swtpm_pcr_read(ctrl, 9)
            want = tagged_event_pcr(options)
            check(pcr == want, name + ": PCR 9 %s, expected %s" % (pcr.hex(), want.hex()), output)
        return name
    finally:
        if swtpm is not None:
            stop_swtpm(swtpm)


RETURNED = "zarvo-stub-returned"


def uboot_bootefi_no_poweroff(image, bootargs):
    """U-Boot's bootefi as zq.uboot_bootefi starts it, but staying at the prompt when the
    application returns: a power-off would end swtpm (and its PCRs) with QEMU."""
    steps = ["virtio scan",
             "load virtio 0:1 ${kernel_addr_r} efi/boot/bootarm.efi && bootefi ${kernel_addr_r} ${fdtcontroladdr}",
             "echo " + RETURNED]
    env = ["kernel_addr_r=0x40400000", "bootargs=" + bootargs.replace("\\", "\\\\"),
           "bootcmd=" + "; ".join(steps)]
    guest = zq._uboot_guest(512, "cortex-a15", False, env, TIMEOUT)
    disk = zq._fat_disk(guest, {"efi/boot/bootarm.efi": image})
    guest.add("-drive", "if=none,file=%s,format=raw,id=hd0" % disk, "-device", "virtio-blk-device,drive=hd0")
    return guest


def case_uboot(image, work, bootargs, quiet=False, debug=False, tpm=False, cut=None):
    state = tempfile.mkdtemp(prefix="swtpm-", dir=work) if tpm else None
    guest = uboot_bootefi_no_poweroff(image, bootargs)
    ctrl = swtpm = None
    try:
        if tpm:
            ctrl, swtpm = attach_swtpm(guest, state)
        output = run_until(guest, lambda text: "zarvo-sample:" in text or
                           RETURNED + "\r" in text or RETURNED + "\n" in text)
        name = "bootefi %r" % (bootargs[:40] + ("..." if len(bootargs) > 40 else ""))
        common_checks(name, output, image_has_debug_messages(image), quiet, debug)
        if cut is not None:
            want = "EFI stub: ERROR: Command line is too long: truncated to %d bytes" % cut
            check(want in [l.rstrip("\r\n") for l in stub_lines(output)],
                  name + ": no truncation message for %d bytes" % cut, output)
        if tpm:
            pcr = swtpm_pcr_read(ctrl, 9)
            # U-Boot passes bootargs as UTF-16 with its NUL, as EDK2 does.
            want = tagged_event_pcr((bootargs + "\0").encode("utf-16-le"))
            check(pcr == want, name + ": PCR 9 %s, expected %s" % (pcr.hex(), want.hex()), output)
        return name
    finally:
        if swtpm is not None:
            stop_swtpm(swtpm)



def main():
    prepared = zq.stub_image_for_runs("zarvo-efi-runs-", programs=("swtpm",))
    if prepared is None:
        return 77
    _args, work, image = prepared
    line = long_line()
    cases = [
        (case_edk2, "console=ttyAMA0", {}),
        (case_edk2, "console=ttyAMA0 efi=debug", {"debug": True}),
        (case_edk2, "quiet console=ttyAMA0", {"quiet": True}),
        (case_edk2, line, {"cut": expected_cut(line)}),
        (case_edk2, "console=ttyAMA0 root=/dev/vda measured", {"tpm": True}),
        (case_uboot, "console=ttyAMA0", {}),
        (case_uboot, "console=ttyAMA0 efi=debug", {"debug": True}),
        (case_uboot, "quiet", {"quiet": True}),
        (case_uboot, line, {"cut": expected_cut(line)}),
        (case_uboot, "console=ttyAMA0 measured", {"tpm": True}),
    ]
    return zq.run_cases([functools.partial(fn, image, work, text, **kw) for fn, text, kw in cases], Failure)


if __name__ == "__main__":
    sys.exit(main())
