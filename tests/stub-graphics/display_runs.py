#!/usr/bin/env python3
"""The graphics step and the PCI bus-master stop on real firmware.

EDK2 (AAVMF32) with QEMU's ramfb offers a Graphics Output Protocol: the stub's mode list
("video=efifb:list", answered with a key on the serial console), a chosen resolution, a
refused mode number, and the display-information record that the sample kernel finds among
the configuration tables (its "display." report keys). Without a display device, and under
U-Boot's bootefi (which offers no graphics output), no record reaches the kernel.

The PCI stop: a PCIe root port with a virtio device behind it. After the kernel is reached
(QEMU stays with -no-shutdown), the monitor reads both command registers through the ECAM
window: with "efi=disable_early_pci_dma" the bridge has lost Bus Master Enable and the device
behind it its driver (which turned its decoding off); without the option both stay as EDK2
left them.
"""

import functools
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
import zarvo_qemu as zq  # noqa: E402

TIMEOUT = 40.0
ECAM = 0x3f000000  # -M virt with firmware on a 32-bit CPU: the ECAM window below 4 GiB
MODE_LINE = re.compile(r"Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)\r?\n")


class Failure(Exception):
    pass


def check(condition, message, output=""):
    if not condition:
        raise Failure(message + ("\n--- console ---\n" + output[-4000:] if output else ""))


def run(guest, answer_key=False, after=None, timeout=TIMEOUT):
    """Runs the guest until the sample kernel is done (or the timeout); answers "Press any
    key" with a carriage return; then calls after() while QEMU still runs. Kills QEMU."""
    answer = (lambda text: b"\r" if "Press any key" in text else None) if answer_key else None
    return guest.run_until(lambda text: "zarvo-sample: done" in text, answer=answer, after=after,
                           timeout=timeout)


def monitor_read16(path, addresses):
    """16-bit values at physical addresses, read through the human monitor's xp command."""
    for _ in range(50):
        if os.path.exists(path):
            break
        time.sleep(0.05)
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(3)
    s.connect(path)
    values = []
    buffer = b""
    for address in addresses:
        s.sendall(b"xp /1hx 0x%x\n" % address)
        want = re.compile(rb"%016x: (0x[0-9a-f]+)" % address)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            m = want.search(buffer)
            if m:
                values.append(int(m.group(1), 16))
                buffer = buffer[m.end():]
                break
            try:
                buffer += s.recv(4096)
            except socket.timeout:
                break
        else:
            values.append(None)
    s.close()
    return values


def edk2(image, append, devices=()):
    guest = zq.edk2(image, append=append, timeout=TIMEOUT)
    for device in devices:
        guest.add("-device", device)
    return guest


def display_keys(report):
    return {k: report.int(k) for k in report if k.startswith("display.") and k != "display.record"}


def expected_record(width, height):
    """What the record holds for a 32-bit blue-green-red mode (ramfb's format)."""
    line = width * 4
    return {"display.type": 0x70, "display.width": width, "display.height": height, "display.bpp": 32,
            "display.base-high": 0, "display.size": line * height, "display.line": line,
            "display.red": 0x0810, "display.green": 0x0808, "display.blue": 0x0800,
            "display.reserved": 0x0818, "display.one": 1, "display.flags": 1,
            "display.reserved-bytes": 0}


def check_record(name, output, width, height):
    report = zq.parse_report(output)
    check(report.done, name + ": the kernel was not reached", output)
    check(report.get("display.record") == "found", name + ": no display record", output)
    keys = display_keys(report)
    base = keys.pop("display.base")
    check(base != 0 and base % 4096 == 0, name + ": frame buffer at 0x%x" % base, output)
    check(keys == expected_record(width, height), name + ": record %r" % keys, output)


def stub_lines(output):
    return [l.rstrip("\r") for l in output.splitlines() if l.startswith("EFI stub: ")]


# ---- cases ----------------------------------------------------------------------------------

def case_list(image):
    name = "edk2 ramfb list"
    output, _ = run(edk2(image, "efi=debug video=efifb:list", ["ramfb"]), answer_key=True)
    check("Available graphics modes are 0-" in output, name + ": no mode list", output)
    check("  * = current mode\r\n  - = unusable mode\r\n" in output, name + ": no legend", output)
    modes = MODE_LINE.findall(output)
    check(len(modes) >= 2, name + ": mode lines %r" % modes, output)
    last = int(re.search(r"Available graphics modes are 0-(\d+)", output).group(1))
    check([int(m[0]) for m in modes] == list(range(last + 1)), name + ": mode numbers", output)
    current = [m for m in modes if m[1] == "*"]
    check(len(current) == 1, name + ": one current mode", output)
    check("\r\nPress any key to continue (or wait 10 seconds)\r\n" in output, name + ": no key prompt", output)
    check("Unable to read key" not in output, name + ": the key wait failed", output)
    check_record(name, output, int(current[0][3]), int(current[0][4]))
    return name + " (%d modes, current %sx%s)" % (len(modes), current[0][3], current[0][4])


def case_resolution(image):
    name = "edk2 ramfb 1024x768-bgr"
    output, _ = run(edk2(image, "video=efifb:1024x768-bgr", ["ramfb"]))
    lines = stub_lines(output)
    check(not any("ERROR" in l for l in lines), name + ": error lines %r" % lines, output)
    check_record(name, output, 1024, 768)
    return name


def case_bad_mode(image):
    name = "edk2 ramfb mode=999"
    output, _ = run(edk2(image, "video=efifb:list,mode=999", ["ramfb"]))
    check("EFI stub: ERROR: Requested mode is invalid" in stub_lines(output), name + ": no refusal", output)
    check("Available graphics modes" not in output, name + ": the later item did not win", output)
    check_record(name, output, 800, 600)
    return name


def case_no_display(image):
    name = "edk2 without a display"
    output, _ = run(edk2(image, "video=efifb:list"))
    report = zq.parse_report(output)
    check(report.done and report.get("display.record") == "none", name + ": record %r" % report.get("display.record"),
          output)
    check("Available graphics modes" not in output, name + ": a list without a device", output)
    return name


def case_uboot(image):
    name = "bootefi with ramfb"
    guest = zq.uboot_bootefi(image, bootargs="video=efifb:list")
    guest.add("-device", "ramfb")
    output, _ = run(guest)
    report = zq.parse_report(output)
    check(report.done, name + ": the kernel was not reached", output)
    # U-Boot's UEFI offers no graphics output here: the step is skipped.
    check(report.get("display.record") == "none", name + ": record %r" % report.get("display.record"), output)
    return name + ": no graphics output"


def case_pci(image, stop):
    name = "edk2 pci " + ("efi=disable_early_pci_dma" if stop else "without the option")
    append = "efi=debug" + (",disable_early_pci_dma" if stop else "")
    guest = edk2(image, append, ["pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x1",
                                 "virtio-rng-pci,bus=rp1,romfile="])
    sock = guest.path("monitor.sock")
    guest.args[guest.args.index("-monitor") + 1] = "unix:%s,server,nowait" % sock
    guest.add("-no-shutdown")
    bridge = ECAM + (1 << 15) + 4  # bus 0, device 1: the root port's command register
    device = ECAM + (1 << 20) + 4  # bus 1, device 0: the virtio device behind it
    output, values = run(guest, after=lambda: monitor_read16(sock, [bridge, device]))
    report = zq.parse_report(output)
    check(report.done, name + ": the kernel was not reached", output)
    check(values is not None and None not in values, name + ": monitor read %r" % (values,), output)
    bridge_command, device_command = values
    if stop:
        check(bridge_command & 0x4 == 0, name + ": bridge command 0x%04x" % bridge_command, output)
        check(device_command & 0x7 == 0, name + ": device still enabled 0x%04x" % device_command, output)
    else:
        check(bridge_command & 0x4 != 0, name + ": bridge command 0x%04x" % bridge_command, output)
        check(device_command & 0x4 != 0, name + ": device command 0x%04x" % device_command, output)
    return name + " (bridge 0x%04x, device 0x%04x)" % (bridge_command, device_command)



def main():
    prepared = zq.stub_image_for_runs("zarvo-display-runs-", files=(zq.AAVMF_CODE,))
    if prepared is None:
        return 77
    _args, _work, image = prepared
    cases = [(case_list,), (case_resolution,), (case_bad_mode,), (case_no_display,), (case_uboot,),
             (case_pci, True), (case_pci, False)]
    return zq.run_cases([functools.partial(c[0], image, *c[1:]) for c in cases], Failure)


if __name__ == "__main__":
    sys.exit(main())
