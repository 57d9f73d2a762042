"""The QEMU end-to-end tests as tables: each boot scenario a Row (tests/qemu/harness.py),
run on Debian's RELEASE OVMF and on the DEBUG OVMF unless the row says otherwise.

Two groups, each with what it makes before any boot (PREPARE) and its rows:
  qemu         the shipped image, the updater's scenarios, the test builds
               (TPL_HIGH_LEVEL, record probe, THQA-only) and the FMP driver's
               capsules, with the ESRT as a Linux guest reads it after them
               (QEMU_ROWS, CAPSULE_ROWS)
  secure-boot  Secure Boot: enrolled test keys, the signed image runs, others
               are refused (SECURE_BOOT_ROWS)
"""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import uuid
from pathlib import Path

from harness import (RECORD_KEYS, REFERENCE_DEVICE, TOUCHFW, Device, EmptyStore, ExactRecord, NoRecord, RecordFields,
                     Row, SimRecord, StoreOf, Sim, esrt, expect_line, expect_no_line, last_line, line, no_line,
                     no_record, read_lines, run)

WORK = {"qemu": "build/qemu-tests", "secure-boot": "build/qemu-secureboot"}
QEMU_BIN = "build/qemu/RELEASE"


# --- Before any boot: the shipped image, and every test image built -------------
def same_package(image, package):
    """touchfw inspect of IMAGE and of PACKAGE agree."""
    def inspect(path):
        out = run(["build/touchfw", "inspect", "--json", path])
        try:
            return json.loads(out.stdout) if out.returncode == 0 else None
        except ValueError:
            return None
    got, text = inspect(image), inspect(package)
    keys = ["header", "date", "target_version", "sections", "fw_frames", "cfg_lines", "thqa_body_length"]
    return bool(got and text and got.get("kind") == "image" and all(got[k] == text[k] for k in keys))


def edk2_test_build(name, define, edk2_dir):
    """A QEMU test build of its own (scripts/edk2-build.sh RELEASE TRUE -D DEFINE),
    copied to build/qemu/NAME. True when built."""
    if run(["scripts/edk2-build.sh", "RELEASE", "TRUE", "-D", define]).returncode != 0:
        return False
    out = Path("build/qemu") / name
    out.mkdir(parents=True, exist_ok=True)
    for f in ("TouchUpdate", "TouchSimDxe", "SimLoader"):
        shutil.copy(f"build/edk2/{edk2_dir}/RELEASE_GCC5/IA32/{f}.efi", out)
    return True


def prepare_qemu(report, package):
    """The shipped image's checks, then every image and capsule the rows boot.
    Returns {image: why it is missing} for the images that did not build."""
    work = WORK["qemu"]
    missing = {}
    run(["scripts/ovmf-debug.sh"])   # built once, before two boots could both start it

    # The shipped image.
    kind = run(["file", "build/TouchUpdate.efi"]).stdout
    report.check("PE32 executable (EFI application) Intel 80386" in kind,
                 "build/TouchUpdate.efi is an IA-32 PE32 EFI application",
                 f"build/TouchUpdate.efi: {kind.strip()}")
    report.check(run(["sbverify", "--cert", "build/TouchUpdate.crt", "build/TouchUpdate.efi"]).returncode == 0,
                 "the image's signature verifies with build/TouchUpdate.crt",
                 "sbverify refuses build/TouchUpdate.efi with build/TouchUpdate.crt")
    run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
         "-subj", "/CN=other/", "-keyout", f"{work}/other.key", "-out", f"{work}/other.crt"])
    report.check(run(["sbverify", "--cert", f"{work}/other.crt", "build/TouchUpdate.efi"]).returncode != 0,
                 "the signature does not verify with an unrelated certificate",
                 "sbverify accepts the image with an unrelated certificate")

    # The package block inside the signed image: the package it was built with.
    report.check(same_package("build/TouchUpdate.efi", package),
                 f"touchfw inspect finds {package} inside the signed image",
                 f"touchfw inspect --json build/TouchUpdate.efi does not report {package}")
    # A package that touchfw check finds errors in never gets into an image.
    lines = Path(package).read_text().split("\n")
    lines[0] = lines[0].replace("CFG=", "CGF=", 1)
    Path(f"{work}/broken.pkg").write_text("\n".join(lines))
    log = f"{work}/broken-build.log"
    if run(["scripts/build-image.sh"], log=log, env={"PACKAGE": f"{work}/broken.pkg"}).returncode == 0:
        report.fail("an image was built from a package with errors")
    elif "no image is built" in Path(log).read_text() and same_package("build/TouchUpdate.efi", package):
        report.ok("the image build refuses a package with errors and leaves the image as it was")
    else:
        report.fail(f"the image build with a broken package failed otherwise: {last_line(log)}")
    # An unchanged tree builds nothing again (make run and make test call the
    # image build each time): the image is the same file, untouched.
    shipped = ["build/TouchUpdate.efi", "build/qemu/RELEASE/TouchUpdate.efi"]
    before = [Path(f).stat().st_mtime_ns for f in shipped]
    log = f"{work}/rebuild.log"
    ok = (run(["scripts/build-image.sh"], log=log, env={"PACKAGE": package}).returncode == 0
          and "nothing changed since the last build" in Path(log).read_text()
          and [Path(f).stat().st_mtime_ns for f in shipped] == before)
    report.check(ok, "the image build of an unchanged tree builds nothing",
                 f"the image build of an unchanged tree: {last_line(log)}")

    # The test builds, all before the first boot.
    if not edk2_test_build("TPL31", "RUN_TPL=31", "QemuTestTpl31"):
        missing["TPL31"] = "the TPL_HIGH_LEVEL build failed"
    if not edk2_test_build("RECORD", "RECORD_PROBE=TRUE", "QemuTestRecordProbe"):
        missing["RECORD"] = "the record test build failed"
    # A THQA-only package, in a directory of its own: the shipped image keeps its package.
    run(["build/touchfw", "pack", "--thqa", "packages/reference/thqa.bin", "--date", "20240611",
         "--version", "20AD0304", "--enable", "thqa", "-o", f"{work}/thqa-only.pkg"])
    log = f"{work}/thqa-build.log"
    if run(["scripts/build-image.sh", "--qemu-out", "build/qemu/THQA"], log=log,
           env={"PACKAGE": f"{work}/thqa-only.pkg"}).returncode == 0:
        report.check(same_package("build/TouchUpdate.efi", package),
                     f"the THQA-only image build leaves build/TouchUpdate.efi with {package}",
                     "the THQA-only image build changed build/TouchUpdate.efi")
    else:
        missing["THQA"] = f"the THQA-only image did not build: {last_line(log)}"

    prepare_capsules(report, package)
    return missing


# --- The FMP driver's capsules -------------------------------------------------
CAP = f"{WORK['qemu']}/capsule"


def capsule_guid():
    found = re.search(r'PcdTouchFmpImageTypeIdGuid\|\{GUID\("([0-9A-F-]*)"\)\}', Path("TouchUpdatePkg.dec").read_text())
    return found.group(1) if found else ""


def prepare_capsules(report, package):
    """The keys (the test keys the driver trusts, and a pair it does not),
    the capsules the capsule rows process, and the Linux guest they hand over to."""
    Path(CAP).mkdir(parents=True, exist_ok=True)
    log = f"{CAP}/linux-initramfs.log"
    report.check(run(["scripts/linux-initramfs.py"], log=log).returncode == 0,
                 "the Linux guest: Debian's kernel and the busybox initramfs in build/linux",
                 f"the Linux guest: scripts/linux-initramfs.py: {last_line(log)}")
    if not capsule_guid():
        report.fail("capsule: no PcdTouchFmpImageTypeIdGuid in TouchUpdatePkg.dec")
    run(["scripts/capsule-keys.sh"])
    run(["scripts/capsule-keys.sh", "--other", f"{CAP}/other-keys"])
    # A capsule's version is its package's target version (touchfw capsule refuses another).
    inspected = run(["build/touchfw", "inspect", "--json", package])
    target = "0x%08X" % json.loads(inspected.stdout)["target_version"] if inspected.returncode == 0 else "0"
    if inspected.returncode != 0:
        report.fail(f"capsule: touchfw inspect {package}: {inspected.stderr.strip()}")
    keys = "build/keys/capsule"
    # A package with errors: its FW length cut by 6 characters cuts the last frame.
    lines = Path(package).read_text().split("\n")
    lines[5] = lines[5].replace("3DC46", "3DC40", 1)
    Path(f"{CAP}/broken.pkg").write_text("\n".join(lines))
    for name, pkg, version, lowest, key_dir, more in [
            ("good", package, target, target, keys, []),
            ("other-signer", package, target, "0", f"{CAP}/other-keys", []),
            ("broken", f"{CAP}/broken.pkg", target, "0", keys, ["--unchecked"]),
            # A version below the floor the good capsule set, which is the point
            # of it: --force wraps the package under a version it does not bring.
            ("below-lowest", package, "0x20AC0301", "0", keys, ["--force"]),
            # Claims a version one above the package's, which is the point of
            # it too: the driver must refuse to call its update a success.
            ("other-version", package, f"0x{int(target, 16) + 1:08X}", "0", keys, ["--force"])]:
        log = f"{CAP}/{name}.log"
        if run(["build/touchfw", "capsule", pkg, "--fw-version", version, "--lowest-supported", lowest,
                "-o", f"{CAP}/{name}.cap", "--signer-key", f"{key_dir}/signer.key",
                "--signer-cert", f"{key_dir}/signer.crt", "--root-cert", f"{key_dir}/root.crt", *more],
               log=log).returncode != 0:
            report.fail(f"capsule: touchfw capsule {name}: {last_line(log)}")



def prepare_chain(report, package):
    """The platform firmware, the capsules and keys of the capsule rows, the
    delivery chain's cabinets and the guest with fwupd."""
    log = f"{WORK['qemu']}/ovmf-platform.log"
    report.check(run(["scripts/ovmf-platform.sh"], log=log).returncode == 0,
                 "the platform firmware (capsules on disk) is built",
                 f"the platform firmware: scripts/ovmf-platform.sh: {last_line(log)}")
    prepare_capsules(report, package)
    keys = "build/keys/capsule"
    inspected = run(["build/touchfw", "inspect", "--json", package])
    target = "0x%08X" % json.loads(inspected.stdout)["target_version"] if inspected.returncode == 0 else "0"
    # The delivery chain's cabinets, as an OS updater takes them: the capsule
    # persists across the reset that delivers it. And the guest with fwupd.
    for name, key_dir in [("good", keys), ("other-signer", f"{CAP}/other-keys")]:
        log = f"{CAP}/{name}-cabinet.log"
        if run(["build/touchfw", "cabinet", package, "--fw-version", target, "--lowest-supported", target,
                "--capflag", "PersistAcrossReset", "-o", f"{CAP}/{name}.cab", "--signer-key", f"{key_dir}/signer.key",
                "--signer-cert", f"{key_dir}/signer.crt", "--root-cert", f"{key_dir}/root.crt"],
               log=log).returncode != 0:
            report.fail(f"capsule: touchfw cabinet {name}: {last_line(log)}")
    log = f"{CAP}/linux-fwupd.log"
    report.check(run(["scripts/linux-guest.py", "initramfs", "--out", "build/linux-fwupd"], log=log).returncode == 0,
                 "the fwupd guest: Debian's kernel and fwupd in build/linux-fwupd",
                 f"the fwupd guest: scripts/linux-guest.py initramfs: {last_line(log)}")
    return {}


def capsule_blocks(log):
    """The lines each capsule left: from its "capsule \\NAME" line to the next one."""
    blocks = [[]]
    for text in read_lines(log):
        if re.match(r"^touchcap: capsule .*bytes$", text):
            blocks.append([])
        blocks[-1].append(text)
    return blocks   # blocks[n]: the nth capsule's (blocks[0]: before any)


def esrt_entry(block):
    guid = capsule_guid()
    entries = [t for t in block if re.match(rf"^touchcap: esrt entry [0-9]+: class {guid} ", t)]
    return entries[-1] if entries else ""


def block_of(ctx, n):
    blocks = capsule_blocks(ctx.boot.log("run.log"))
    return blocks[n] if n < len(blocks) else []


def refused(n, status, why):
    """The Nth capsule is refused: no bus transfer, STATUS in the ESRT."""
    def check(ctx):
        block = block_of(ctx, n)
        files = [c for c in ctx.row.capsules if not c.startswith("!")]
        report, what = ctx.report, f"{ctx.label}: {CAPSULE_NAMES[files[n - 1]]}"
        processed = [t for t in block if "processed" in t]
        report.check(any(re.match(r"^touchcap: capsule .*processed: .*, 0 bus transfers$", t) for t in block),
                     f"{what}: refused with no bus transfer to the controller",
                     f"{what}: {processed[0] if processed else 'no capsule processed'}")
        entry = esrt_entry(block)
        report.check(entry.endswith(f"last_attempt_status {status}"),
                     f"{what}: the ESRT's last attempt status is {status} ({why})",
                     f"{what}: ESRT entry after it: {entry}")
    return check


def locked(n):
    """The Nth capsule, after the lock event: refused as FmpDxe refuses a locked
    device (0x1011), before anything reaches the controller, which keeps what
    the good capsule left."""
    def check(ctx):
        log = read_lines(ctx.boot.log("run.log"))
        ctx.report.check("touchcap: lock event signalled" in log,
                         f"{ctx.label}: the loader signalled the test build's lock event",
                         f"{ctx.label}: no 'lock event signalled' line")
        refused(n, "0x00001011", "device locked")(ctx)
        firmware_line(n, r"^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, "
                         r"blob of 261 bytes stored$", "capsule after the lock")(ctx)
    return check


def claims_another_version(n):
    """The Nth capsule names a version one above its package's target: the
    update runs whole (the application's bus transfers), and then fails with
    the device's own code, since the controller reports the package's version."""
    def check(ctx):
        report, label, target = ctx.report, ctx.label, ctx.sim.version
        claimed = f"0x{int(target, 16) + 1:08X}"
        block = block_of(ctx, n)
        report.check(any(re.search(rf"processed: .*, {ctx.sim.transfers} bus transfers$", t) for t in block),
                     f"{label}: the capsule claiming {claimed} ran the whole update ({ctx.sim.transfers} bus transfers)",
                     f"{label}: capsule claiming {claimed}: {' '.join(t for t in block if 'processed' in t)}")
        entry = esrt_entry(block)
        report.check(entry.endswith(f"version {target} lowest {target} last_attempt_version {claimed} "
                                    "last_attempt_status 0x00001809"),
                     f"{label}: the controller reports {target}, not the capsule's {claimed}: 0x1809 in the ESRT",
                     f"{label}: ESRT after the capsule claiming {claimed}: {entry}")
    return check


CAPSULE_NAMES = {"other-signer.cap": "capsule signed by another key",
                 "broken.cap": "capsule whose package has errors",
                 "below-lowest.cap": "capsule below the lowest supported version",
                 "good.cap": "good capsule",
                 "other-version.cap": "capsule claiming another version"}


def esrt_lists_controller(ctx):
    """Before any capsule: firmware 0x20 build 0xAC, configuration 0x0301, no floor, no attempt."""
    guid = capsule_guid()
    entries = [t for t in read_lines(ctx.boot.log("run.log")) if re.match(rf"^touchcap: esrt entry [0-9]+: class {guid} ", t)]
    first = entries[0] if entries else ""
    ctx.report.check(first.endswith("type 2 version 0x20AC0301 lowest 0x00000000 last_attempt_version 0x00000000 "
                                    "last_attempt_status 0x00000000"),
                     f"{ctx.label}: the ESRT lists the controller (class {guid}, device firmware, its version 0x20AC0301)",
                     f"{ctx.label}: first ESRT entry for {guid}: {first or 'none'}")


def firmware_line(n, pattern, what):
    """The simulator's firmware line in the Nth capsule's block matches PATTERN."""
    def check(ctx):
        lines = [t for t in block_of(ctx, n) if t.startswith("touchsim: firmware")]
        name = f"{ctx.label}: {what}"
        if any(re.search(pattern, t) for t in lines):
            ctx.report.ok(f"{name}: {pattern}")
        else:
            ctx.report.fail(f"{name}: no line matching '{pattern}'")
            for t in lines:
                print(f"       {t}")
    return check


def good_capsule(n):
    """The Nth capsule, the good one: the host simulation's bus transfers, the
    package's firmware, the ESRT at the package's version, progress to 100."""
    def check(ctx):
        report, label = ctx.report, ctx.label
        sim = ctx.sim
        block = block_of(ctx, n)
        processed = [t for t in block if "processed" in t]
        report.check(any(re.search(rf"processed: .*, {sim.transfers} bus transfers$", t) for t in block),
                     f"{label}: the good capsule made the application run's {sim.transfers} bus transfers",
                     f"{label}: good capsule: {' '.join(processed)}, the host simulation makes {sim.transfers}")
        firmware_line(n, r"^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, "
                         r"blob of 261 bytes stored$", "good capsule")(ctx)
        target, entry = sim.version, esrt_entry(block)
        report.check(entry.endswith(f"version {target} lowest {target} last_attempt_version {target} last_attempt_status 0x00000000"),
                     f"{label}: after the good capsule the ESRT says {target}, floor {target}, last attempt a success",
                     f"{label}: ESRT after the good capsule: {entry}")
        values = [int(v) for t in block for v in re.findall(r"^touchcap: progress (\d+)$", t)]
        # From 0 to 100, never back, and the frames fill most of the bar: many steps.
        ok = bool(values) and values[0] == 0 and values[-1] == 100 and \
            all(a <= b for a, b in zip(values, values[1:])) and len(set(values)) > 50
        report.check(ok, f"{label}: the progress went from 0 to 100, never back, in more than 50 steps",
                     f"{label}: progress values: {len(values)} lines: {' '.join(map(str, values[:5]))}...")
    return check


def recovery(ctx):
    """A rejected 7th frame leaves the bootloader (version 0, code 0x1803); the same capsule again recovers."""
    report, label, target = ctx.report, ctx.label, ctx.sim.version
    firmware_line(1, "in the bootloader, 6 frames taken", "first capsule")(ctx)
    entry = esrt_entry(block_of(ctx, 1))
    report.check(entry.endswith(f"version 0x00000000 lowest 0x00000000 last_attempt_version {target} last_attempt_status 0x00001803"),
                 f"{label}: the failed capsule leaves the firmware step's code 0x1803 and version 0 (bootloader)",
                 f"{label}: ESRT after the failed capsule: {entry}")
    firmware_line(2, "build 0xAD running, 834 frames taken, configuration stored 1 time", "second capsule")(ctx)
    entry = esrt_entry(block_of(ctx, 2))
    report.check(entry.endswith(f"version {target} lowest {target} last_attempt_version {target} last_attempt_status 0x00000000"),
                 f"{label}: the next capsule recovers the controller ({target}, last attempt a success)",
                 f"{label}: ESRT after the second capsule: {entry}")


# --- The ESRT as the operating system reads it ------------------------------------
# The capsule rows with a kernel command line hand over to Linux after their
# capsules; its /init (scripts/linux-initramfs.py) prints every file of
# /sys/firmware/efi/esrt and fw_platform_size, one PATH=VALUE line each.
# The kernel's messages go to the serial log up to /init (which silences
# them); a panic powers the machine off at once (-no-reboot) rather than
# waiting for the time limit.
LINUX_CMDLINE = "console=ttyS0 panic=-1"
GUEST_BEGIN = "touchos: sysfs begin"
GUEST_END = r"^touchos: sysfs end, (\d+) files$"


def guest_tree(log):
    """The Linux guest's sysfs lines in LOG: ({PATH: VALUE}, None), or (None, why not)."""
    lines = read_lines(log)
    if GUEST_BEGIN not in lines:
        return None, f"no line '{GUEST_BEGIN}': the guest's /init did not run"
    start = lines.index(GUEST_BEGIN) + 1
    end = next((i for i in range(start, len(lines)) if re.match(GUEST_END, lines[i])), None)
    if end is None:
        return None, "the guest's sysfs lines have no end line"
    body, count = lines[start:end], int(re.match(GUEST_END, lines[end]).group(1))
    tree = {}
    for text in body:
        found = re.match(r"^(efi/[A-Za-z0-9_./-]+)=(.*)$", text)
        if not found or ".." in found.group(1).split("/"):
            return None, f"not a sysfs PATH=VALUE line: {text!r}"
        tree[found.group(1)] = found.group(2)
    if len(tree) != count or len(body) != count:
        return None, f"{len(body)} lines for the {count} files the guest counted"
    return tree, None


def write_tree(tree, directory):
    """The guest's lines as the files they came from: DIRECTORY/efi/esrt/..., DIRECTORY/efi/fw_platform_size."""
    shutil.rmtree(directory, ignore_errors=True)
    for path, value in tree.items():
        target = Path(directory) / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(value + "\n")


def firmware_esrt(log):
    """The ESRT the loader printed last, before the handover: (entry count, {field: value}) of the controller."""
    blocks = capsule_blocks(log)
    counts = [int(n) for t in blocks[-1] for n in re.findall(r"^touchcap: esrt: (\d+) entries$", t)]
    found = re.search(r"class (\S+) type (\d+) version (0x[0-9A-F]+) lowest (0x[0-9A-F]+) "
                      r"last_attempt_version (0x[0-9A-F]+) last_attempt_status (0x[0-9A-F]+)$", esrt_entry(blocks[-1]))
    if not counts or not found:
        return None, None
    names = ["fw_class", "fw_type", "fw_version", "lowest_supported_fw_version", "last_attempt_version",
             "last_attempt_status"]
    return counts[-1], dict(zip(names, [found.group(1).lower()] + [int(v, 0) for v in found.groups()[1:]]))


def fwupd_devices(directory):
    """fwupdtool get-devices of the uefi-capsule plugin over the tree in DIRECTORY, its state in
    a temporary folder: (devices, None) or (None, why not)."""
    with tempfile.TemporaryDirectory(prefix="touch-fwupd-") as state:
        env = {"FWUPD_UEFI_TEST": "1", "FWUPD_SYSFSFWDIR": str(Path(directory).resolve()), "FWUPD_EFIVARS": "dummy",
               "FWUPD_LOCALSTATEDIR": f"{state}/var", "FWUPD_LOCKDIR": f"{state}/lock",
               "STATE_DIRECTORY": f"{state}/state", "CACHE_DIRECTORY": f"{state}/cache",
               "RUNTIME_DIRECTORY": f"{state}/run"}
        try:
            out = subprocess.run(["fwupdtool", "get-devices", "--plugins", "uefi-capsule", "--json"],
                                 capture_output=True, text=True, env=dict(os.environ, **env), timeout=60)
        except (OSError, subprocess.TimeoutExpired) as error:
            return None, f"fwupdtool: {error}"
    try:
        return json.loads(out.stdout).get("Devices", []), None
    except ValueError:
        return None, f"fwupdtool exited {out.returncode}: {out.stderr.strip()[-300:]}"


def seen_by_linux(version, lowest, attempt, status, why):
    """After the capsules the loader hands over to Linux. The guest's sysfs
    lines, written back into a folder, are an ESRT tree touchfw esrt --sysfs
    reads: the controller's entry holds VERSION, LOWEST, the last attempt's
    version ATTEMPT and STATUS (each a number or a function of the row's host
    simulation), the same as the table the loader printed before the handover;
    fw_platform_size is 32; and fwupd lists the controller at that version."""
    def value(v, sim):
        return v(sim) if callable(v) else v

    def check(ctx):
        report, label, guid = ctx.report, f"{ctx.label}: Linux", capsule_guid().lower()
        log = ctx.boot.log("run.log")
        tree, problem = guest_tree(log)
        if tree is None:
            report.fail(f"{label}: {problem}")
            return
        directory = f"{ctx.boot.out}/sysfs"
        write_tree(tree, directory)
        size = tree.get("efi/fw_platform_size")
        report.check(size == "32", f"{label}: fw_platform_size is 32 (the IA-32 firmware, under a 64-bit kernel)",
                     f"{label}: fw_platform_size is {size!r}, not 32")

        out = run([TOUCHFW, "esrt", "--sysfs", f"{directory}/efi/esrt", "--json"])
        try:
            data = json.loads(out.stdout) if out.returncode == 0 else None
        except ValueError:
            data = None
        if data is None:
            report.fail(f"{label}: touchfw esrt --sysfs {directory}/efi/esrt exited {out.returncode}: {out.stderr.strip()}")
            return
        ours = [e for e in data.get("entries", []) if e.get("fw_class") == guid]
        if len(ours) != 1 or ours[0].get("controller") is not True:
            report.fail(f"{label}: {len(ours)} sysfs ESRT entries of class {guid} (controller: "
                        f"{[e.get('controller') for e in ours]}), one wanted")
            return
        entry = ours[0]
        want = {"fw_type": 2, "fw_version": value(version, ctx.sim), "lowest_supported_fw_version": value(lowest, ctx.sim),
                "last_attempt_version": value(attempt, ctx.sim), "last_attempt_status": value(status, ctx.sim)}
        got = {k: entry.get(k) for k in want}
        report.check(got == want, f"{label}: sysfs lists the controller ({entry['entry']}): version "
                     f"{want['fw_version']:#010x}, lowest {want['lowest_supported_fw_version']:#010x}, last attempt "
                     f"{want['last_attempt_version']:#010x} status {want['last_attempt_status']:#x} ({why})",
                     f"{label}: sysfs entry {entry['entry']}: {got}, where {want} ({why})")

        count, published = firmware_esrt(log)
        same = published is not None and count == data.get("fw_resource_count") and \
            all(entry.get(k) == v for k, v in published.items())
        report.check(same, f"{label}: the sysfs table is the one the loader's boot published ({count} "
                     f"entr{'y' if count == 1 else 'ies'}, the controller's fields alike)",
                     f"{label}: the loader published {count} entries, controller {published}; sysfs has "
                     f"{data.get('fw_resource_count')} entries, controller {entry}")

        devices, problem = fwupd_devices(directory)
        listed = [d for d in devices or [] if guid in [g.lower() for g in d.get("Guid", [])]]
        report.check(len(listed) == 1 and listed[0].get("Version") == str(entry["fw_version"]),
                     f"{label}: fwupd's uefi-capsule plugin lists \"{listed[0].get('Name') if listed else ''}\" "
                     f"with the GUID at the entry's version {entry['fw_version']}",
                     f"{label}: fwupd: {problem or [(d.get('Name'), d.get('Version')) for d in listed]}, "
                     f"one device at version {entry['fw_version']} wanted")
    return check


# --- Checks a few rows need beyond lines and records ---------------------------
# --- A power cut, and a controller that keeps its flash --------------------------
POWER_CUT_AT = 1500   # transfers into the reference update: in the firmware's frames
_after_cut = {}


def host_power_cut(package, device, cut):
    """touchfw simulate's two runs: a power cut at transfer CUT, then a cold boot."""
    key = (package, device, cut)
    if key not in _after_cut:
        out = run([TOUCHFW, "simulate", package, "--device", device, "--power-cut", str(cut),
                   "--runs", "2", "--cold", "--json"])
        try:
            _after_cut[key] = json.loads(out.stdout)["runs"]
        except (ValueError, KeyError):
            _after_cut[key] = None
    return _after_cut[key]


def power_cut_then_cold_boot(cut):
    """Boot 1 loses power at transfer CUT (the host kills QEMU); boot 2, on the
    same store, finds the controller as its flash holds it and ends as the host
    simulation's cold boot after the same cut."""
    def check(ctx):
        report, label, boot = ctx.report, ctx.label, ctx.boot
        runs = host_power_cut(ctx.package, ctx.row.device_file, cut)
        if runs is None:
            report.fail(f"{label}: touchfw simulate --power-cut {cut} --runs 2 --cold gave no runs")
            return
        if ctx.number == 1:
            expect_line(report, label, boot.log("debugcon.log"), rf"^touchsim: power cut at transfer {cut}$")
            expect_no_line(report, label, boot.log("run.log"), r"^TouchUpdate exit status")
            return
        state = "running" if runs[0]["device"]["firmware_valid"] else r"\(the bootloader waits for a firmware\)"
        expect_line(report, label, boot.log("run.log"),
                    rf"^touchsim: the controller's flash as an earlier boot left it: firmware 0x[0-9A-F]{{2}} "
                    rf"build 0x[0-9A-F]{{2}} {state}")
        expect_line(report, label, boot.log("run.log"), "^TouchUpdate exit status: 0x%08X" % runs[1]["status"])
        expect_line(report, label, boot.log("run.log"),
                    "^touchsim: device version read by the updater: 0x%08X$" % runs[1]["device"]["version"])
        rc, got, err = esrt(boot.store_after)
        want = runs[1]["record"]
        same = got is not None and want is not None and all(got.get(k) == want.get(k) for k in RECORD_KEYS)
        report.check(same, f"{label}: the record is the host's after the same cut and a cold boot",
                     f"{label}: record {got if got is not None else err}, host {want}")
    return check


# --- The delivery chain: fwupd stages the cabinet's capsule, the firmware applies it ---
def fwupd_blocks(log):
    """[(action, lines, exit)] of the fwupd guest's action blocks, in order."""
    blocks, current = [], None
    for text in read_lines(log):
        begin = re.match(r"^touchos: fwupd ([a-z]+) begin$", text)
        end = re.match(r"^touchos: fwupd ([a-z]+) end, exit ([0-9]+)$", text)
        if begin:
            current = (begin.group(1), [])
        elif end and current:
            blocks.append((current[0], current[1], int(end.group(2))))
            current = None
        elif current:
            current[1].append(text)
    return blocks


def last_sysfs_entry(log, guid):
    """The controller's ESRT entry in the guest's last sysfs block: {file: value}."""
    tree = {}
    for text in read_lines(log):
        if text.startswith("touchos: sysfs begin"):
            tree = {}
        found = re.match(r"^efi/esrt/entries/(entry[0-9]+)/([a-z_]+)=(.*)$", text)
        if found:
            tree.setdefault(found.group(1), {})[found.group(2)] = found.group(3)
    for entry in tree.values():
        if entry.get("fw_class", "").lower() == guid.lower():
            return entry
    return None


def delivered(cabinet, version, status, outcome):
    """The chain judged by what fwupd said in each Linux boot, what the firmware
    did with the capsule on disk, and the ESRT the second Linux boot reads.
    OUTCOME: a regex of fwupd's results after the reboot."""
    def check(ctx):
        report, label, log = ctx.report, ctx.label, ctx.boot.log("run.log")
        blocks = fwupd_blocks(log)
        installs = [b for b in blocks if b[0] == "install"]
        results = [b for b in blocks if b[0] == "results"]
        report.check(len(installs) == 2 and installs[0][2] == 0,
                     f"{label}: fwupdtool install {cabinet} from the file staged the capsule (exit 0), then Linux rebooted",
                     f"{label}: fwupd's install blocks: {[(b[2], b[1][-3:]) for b in installs]}")
        expect_line(report, label, ctx.boot.log("debugcon.log"), r"CapsuleOnDisk: .*fwupd-[0-9a-f-]+\.cap processed: ")
        after = "\n".join(results[1][1]) if len(results) == 2 else ""
        report.check(re.search(outcome, after) is not None,
                     f"{label}: after the reboot fwupdtool get-results says /{outcome}/",
                     f"{label}: fwupd's results after the reboot: {after[-1500:] or results}")
        if len(installs) == 2:
            again = "\n".join(installs[1][1])
            declined = installs[1][2] != 0 and "Specified firmware is already installed" in again
            if status == 0:
                report.check(declined, f"{label}: the same cabinet again is declined: already installed",
                             f"{label}: the same cabinet again: exit {installs[1][2]}: {again[-400:]}")
        entry = last_sysfs_entry(log, capsule_guid())
        want = {"fw_version": str(version), "last_attempt_status": str(status)}
        report.check(entry is not None and all(entry.get(k) == v for k, v in want.items()),
                     f"{label}: the second Linux boot's ESRT: {want}",
                     f"{label}: the second Linux boot's ESRT entry: {entry}")
    return check


def bootloader_looked_for(ctx):
    """20 readiness checks at the bootloader address, each followed by the zero pair."""
    log = ctx.boot.log("run.log")
    reads = sum("i2c_read bus=0 addr=0x26 len=0" in t for t in read_lines(log))
    more = any(re.search(r"\.\.\. [0-9]* more", t) for t in read_lines(log))
    ctx.report.check(reads >= 20 or more, f"{ctx.label}: the bootloader was looked for ({reads} reads shown)",
                     f"{ctx.label}: only {reads} reads at 0x26")


def stopped_by_assert(report, boot):
    """The negative control of the priority check: the DEBUG firmware stops at its ASSERT."""
    if boot.rc == 0:
        report.fail("a run held at TPL_HIGH_LEVEL went through the DEBUG firmware unnoticed")
    elif any("RaiseTpl with OldTpl(0x1F)" in t for t in read_lines(boot.err)):
        report.ok("the DEBUG firmware stops a run held at TPL_HIGH_LEVEL, and the harness reports it")
    else:
        report.fail(f"the TPL_HIGH_LEVEL run failed otherwise: {last_line(boot.err)}")


def empty_store_has_no_record(report, label, path):
    why = no_record(path)
    report.check(why is None, f"{label}: the empty store holds no VR_ESRT (touchfw esrt exits 1)",
                 f"{label}: touchfw esrt on the empty store: {why}")


def probe_record(boot):
    """The record both marks of one boot of the record probe leave."""
    version = 0x10AB0000 + boot
    return {"FwClass": "00000000-0000-0000-0000-000000000000", "FwType": 0, "FwVersion": version,
            "LowestSupportedFwVersion": 0x10000000, "CapsuleFlags": 0, "LastAttemptVersion": version,
            "LastAttemptStatus": 0}


REFERENCE_END = (r"^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, "
                 r"blob of 261 bytes stored$")
VIRTUAL = "virtual_time=1"

# --- The updater's scenarios ----------------------------------------------------
QEMU_ROWS = [
    Row("reference",
        "The reference update on the reference controller, behind the second of two SMBus handles: "
        "firmware 0x20 build 0xAC with configuration 0x0301 brought to 0x20AD0304, read back at the end. "
        "Real time: the waits are the firmware's own Stall.",
        config=Device(), exit="0x00000000", priority=10,
        expect=[line(r"smbus_read_block bus=0 addr=0x4A len=0 status=0x8"),
                line(r"HID descriptor read through SMBus handle 1; output register 0x0004$"),
                line(r"^touchsim: device version read by the updater: 0x20AD0304$"),
                line(r"^touchsim: the controller starts in application mode; bus 400000 Hz$"),
                line(REFERENCE_END)],
        record=[SimRecord("the record in NVRAM is the host simulation's (FwVersion 0x20AD0304, LastAttemptStatus 0)")]),
    Row("second boot",
        "A second boot on the store the reference boot left: the controller comes up with its old firmware "
        "again, the update runs again, the record it finds is marked again rather than created.",
        config=Device(extra=VIRTUAL), store=StoreOf("reference"), exit="0x00000000",
        expect=[line(r"^touchsim: device version read by the updater: 0x20AD0304$")],
        record=[SimRecord("one record, as the first boot left it")]),
    Row("no-smbus",
        "No SMBus host controller: the firmware update fails after its readiness checks, attempt on record.",
        config=Device(edits={"smbus_handles": 0, "answering_handle": None}, extra=VIRTUAL),
        exit="0x80000000", extra=[bootloader_looked_for],
        record=[SimRecord("the record says attempted (LastAttemptStatus 1), as on the host")]),
    Row("any-stream",
        "One description, one answer: a bootloader that takes any stream and then runs firmware 0x21 build 0x01, "
        "a 100 kHz bus, and the contract's open choices made otherwise; QEMU and the host simulation agree on the "
        "exit status, the record, the final version and the bus transfers (a dropped key would show 0x20AD).",
        config=Device(edits={"frame_check": "none", "boots": {"version": 33, "build": 1}, "bus_rate": 100000,
                             "header_frame": "start_only", "zero_pair_when_ready": "ignored",
                             "blob_close_ack": "other", "type43_flag": "cleared", "frame_rest": "next_frame",
                             "restart_ms": 2500,
                             "other_devices": [{"handle": 0, "address": 38, "smbus": True, "reply": "C0 00"}]},
                      extra=VIRTUAL),
        exit=lambda sim: sim.status,
        expect=[line(lambda sim: rf"^touchsim: device version read by the updater: {sim.version}$"),
                line(lambda sim: rf"^touchsim: {sim.transfers} bus transfers$"),
                line(r"^touchsim: the controller starts in application mode; bus 100000 Hz$")],
        record=[SimRecord()]),
    Row("other-unlock",
        "A bootloader waiting for unlock command 0x1234, not the image's 0xDCAA: it never takes a frame; the "
        "update fails and the record says attempted, after as many bus transfers as on the host.",
        config=Device(edits={"unlock_command": "0x1234"}, extra=VIRTUAL), exit="0x80000000 ",
        expect=[line(r"^touchsim: the bootloader waits for unlock command 0x1234$"),
                line(r"^touchsim: firmware 0x20 build 0xAC in the bootloader, 0 frames taken"),
                line(lambda sim: rf"^touchsim: {sim.transfers} bus transfers$")],
        record=[SimRecord(),
                RecordFields({"LastAttemptStatus": 1, "LastAttemptVersion": 0x20AD0304},
                             "the record says attempted (LastAttemptStatus 1, LastAttemptVersion 0x20AD0304)")]),
    Row("register", "Another output register, on the built-in controller.",
        config="smbus_handles=2\nanswering_handle=1\noutput_register=0x0031\nmemory=361 03 07\nvirtual_time=1",
        expect=[line(r"HID descriptor read through SMBus handle 1; output register 0x0031$"),
                line(r"^touchsim: device version read by the updater: 0x20AC0307$")]),
    Row("no-controller", "No controller on any bus: the probe fails, the package runs all the same and "
        "its firmware update finds no bootloader.",
        config="smbus_handles=2\nanswering_handle=none\nvirtual_time=1", exit="0x80000000",
        expect=[line(r"^touchsim: the updater read no device version")]),
    Row("no-i2c", "No platform I2C access protocol: the run ends with EFI_NOT_FOUND.",
        config="smbus_handles=1\nanswering_handle=0\ni2c_access=0", exit="0x8000000E"),
    Row("rejected frame",
        "A bootloader that rejects the 7th frame. The DEBUG image on the DEBUG OVMF names the frame and the "
        "bootloader's answer on the debug console; the RELEASE image on Debian's OVMF fails the same way and "
        "prints nothing of its own.",
        config=Device(extra=VIRTUAL + "\nreject_frame=7"), image={"debug": "DEBUG", "debian": "RELEASE"},
        exit="0x80000000",
        expect=[line(r"^touchsim: firmware 0x20 build 0xAC in the bootloader, 6 frames taken"),
                line(r"^TouchUpdate: firmware: frame 7: bootloader status 0x03 \(frame rejected\) where frame "
                     r"accepted \(0x04\) was awaited", log="debugcon", image="DEBUG"),
                line(r"^TouchUpdate: run ended: 80000000", log="debugcon", image="DEBUG"),
                no_line(r"TouchUpdate: ", log="debugcon", image="RELEASE"),
                no_line(r"TouchUpdate: ", log="serial", image="RELEASE")]),
    Row("tpl31",
        "The negative control of the priority check: the image built to hold the run at TPL_HIGH_LEVEL "
        "stops the DEBUG firmware at an ASSERT.",
        config=Device(), image="TPL31", firmwares=("debug",), timeout=60, boot_expect=stopped_by_assert,
        priority=5),
    Row("record",
        "The record in the firmware's own NVRAM across two boots of the record probe (its run opens the record, "
        "marks an attempt and a success): the first creates VR_ESRT, the second finds it and marks the next "
        "version, the fields the updater never writes stay.",
        image="RECORD", boots=2, store=EmptyStore(empty_store_has_no_record), exit="0x00000000",
        record=[ExactRecord(probe_record)]),
    Row("power cut",
        "A controller that keeps its flash in the machine's store: the machine loses power at the 1500th bus "
        "transfer of the update, in the firmware's frames (the host kills QEMU there); the next boot finds the "
        "bootloader waiting for a firmware, the update runs again, and controller and record end as the host "
        "simulation's cold boot after the same cut.",
        config=Device(extra=VIRTUAL + f"\nkeep_flash=1\npower_cut_at={POWER_CUT_AT}"), firmwares=("debian",),
        boots=2, store=EmptyStore(), extra=[power_cut_then_cold_boot(POWER_CUT_AT)],
        expect=[line(r"^touchsim: the controller's flash ")],
        boot_said="booted and ran; boot 1 lost power at the cut, boot 2 ran to the end, without an ASSERT"),
    Row("thqa-only",
        "An image around a package whose only section is the reference blob: the blob alone, no record, no reset.",
        config=Device(extra=VIRTUAL), image="THQA", exit="0x00000000",
        expect=[line(r"^touchsim: firmware 0x20 build 0xAC running, 0 frames taken, configuration stored 0 times?, "
                     r"blob of 261 bytes stored$")],
        record=[NoRecord()]),
]

CAPSULE_BOOT = dict(subdir="capsule", boot_file=f"{QEMU_BIN}/CapsuleLoader.efi",
                    files=[f"{QEMU_BIN}/TouchFmpDxe.efi", f"{QEMU_BIN}/EsrtFmpDxe.efi"],
                    boot_said="booted, processed the capsules and shut down without an ASSERT")
# The same, then Linux: the loader hands over to the kernel, whose /init powers the machine off.
THEN_LINUX = dict(CAPSULE_BOOT, linux=LINUX_CMDLINE,
                  boot_said="booted, processed the capsules, started Linux, which powered off, without an ASSERT")


def target(sim):
    return sim.data["device"]["version"]


def fwupd_guest(cabinet):
    """The fwupd guest's command line: in the first Linux boot fwupdtool install
    of CABINET (in the ESP's root), then a reboot; in the second the results of
    the install, and the same cabinet again."""
    return (f"console=ttyS0 panic=-1 touchos.do=results,install touchos.cab={cabinet} "
            "touchos.then=reboot-once")


# One machine, booted once: Linux, the reset fwupd asks for, the capsule boot,
# Linux again. The controller keeps its flash across the reset.
CHAIN = dict(subdir="capsule", firmwares=("platform",), boot_file=f"{QEMU_BIN}/CapsuleLoader.efi", guest="fwupd",
             reboot=True, store=EmptyStore(), timeout=900,
             boot_said="booted Linux, rebooted into the capsule, booted Linux again and powered off, without an ASSERT")
GOOD_VERSION = 0x20AD0304
OLD_VERSION = 0x20AC0301
# What fwupd 2.0.20 says after a capsule on disk that failed: the firmware
# recorded Capsule0000 and CapsuleLast (the FMP capsule's result), the ESRT
# names the failure, yet fwupd finds no result of its own for the device.
NO_RESULT = r"Device [0-9a-f]+ has no results to report"


CAPSULE_ROWS = [
    Row("capsules",
        "TouchFmpDxe and EsrtFmpDxe beside the simulated platform, capsules through CapsuleLoader: one signed "
        "by another key (0x1012), one whose package has errors (0x1800), the good one (the application's bus "
        "transfers, progress 0 to 100), one below the floor (0x1010); then the lock event, after which the good "
        "capsule is refused (0x1011); the record is the host simulation's. Linux then reads that last refusal "
        "in the ESRT, the good capsule's version kept.",
        config=Device(extra=VIRTUAL),
        capsules=["other-signer.cap", "broken.cap", "good.cap", "below-lowest.cap", "!lock", "good.cap"],
        extra=[esrt_lists_controller, refused(1, "0x00001012", "authentication failed"),
               refused(2, "0x00001800", "package refused"), good_capsule(3),
               refused(4, "0x00001010", "version too low"), locked(5),
               seen_by_linux(target, target, 0, 0x1011, "the capsule after the lock event was the last, refused "
                             "before its version was read")],
        record=[SimRecord("the VR_ESRT record in NVRAM is the host simulation's")], **THEN_LINUX),
    Row("recovery",
        "A controller that fails mid-firmware (7th frame rejected), then the same capsule again recovers it; "
        "a capsule claiming a version one above the package's then updates the controller whole and fails "
        "(0x1809), the ESRT showing the version the controller reports; so Linux reads it too.",
        config=Device(extra=VIRTUAL + "\nreject_frame=7"), capsules=["good.cap", "good.cap", "other-version.cap"],
        extra=[recovery, claims_another_version(3),
               seen_by_linux(target, target, lambda sim: target(sim) + 1, 0x1809,
                             "the controller reports another version than the last capsule's")],
        **THEN_LINUX),
    # The two rows below only give Linux another table: their capsules' firmware side and the
    # hand-over are the rows above's on both firmwares, so Debian's OVMF alone runs them.
    Row("good capsule",
        "The good capsule alone: Linux reads its success (status 0) and the package's version in the ESRT.",
        config=Device(extra=VIRTUAL), capsules=["good.cap"], firmwares=("debian",),
        extra=[good_capsule(1), seen_by_linux(target, target, target, 0, "the good capsule's success")],
        **THEN_LINUX),
    Row("failed capsule",
        "The capsule whose 7th frame the bootloader rejects, alone: Linux reads the firmware step's code 0x1803 "
        "and version 0 (the controller waits in its bootloader, still listed).",
        config=Device(extra=VIRTUAL + "\nreject_frame=7"), capsules=["good.cap"], firmwares=("debian",),
        extra=[firmware_line(1, "in the bootloader, 6 frames taken", "the capsule"),
               seen_by_linux(0, 0, target, 0x1803, "the firmware update failed")],
        **THEN_LINUX),
]


# --- Secure Boot ----------------------------------------------------------------
SB_KEYS = "build/secureboot"
SB_UNSIGNED = "build/edk2/QemuTest/RELEASE_GCC5/IA32/TouchUpdate.efi"
SB_CERT = "build/TouchUpdate.crt"


def sb_sign_key():
    return os.environ.get("TOUCH_SIGN_KEY") or "build/keys/TouchUpdate.key"


def store_holds_keys(path):
    """None when the store holds PK, KEK and db, each once, each the signature list made; else why not."""
    image = Path(path).read_bytes()
    global_guid = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c").bytes_le
    db_guid = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f").bytes_le
    auth_store = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792").bytes_le
    start = struct.unpack_from("<H", image, 48)[0]
    if image[start:start + 16] != auth_store:
        return "no authenticated variable store"
    size = struct.unpack_from("<I", image, start + 16)[0]
    offset, end, live = (start + 28 + 3) & ~3, start + size, {}
    while offset + 60 <= end and struct.unpack_from("<H", image, offset)[0] == 0x55AA:
        state, attributes = image[offset + 2], struct.unpack_from("<I", image, offset + 4)[0]
        name_size, data_size = struct.unpack_from("<II", image, offset + 36)
        guid = image[offset + 44:offset + 60]
        name = image[offset + 60:offset + 60 + name_size].decode("utf-16-le").rstrip("\0")
        data = image[offset + 60 + name_size:offset + 60 + name_size + data_size]
        if state == 0x3F:
            live.setdefault((name, guid), []).append((attributes, data))
        offset = (offset + 60 + name_size + data_size + 3) & ~3
    problems = []
    for name, guid in (("PK", global_guid), ("KEK", global_guid), ("db", db_guid)):
        copies = live.get((name, guid), [])
        want = Path(f"{SB_KEYS}/{name}.esl").read_bytes()
        if len(copies) != 1:
            problems.append(f"{name}: {len(copies)} live copies")
        elif copies[0] != (0x27, want):
            problems.append(f"{name}: attributes {copies[0][0]:#x}, {len(copies[0][1])} bytes, "
                            f"not 0x27 and {name}.esl ({len(want)} bytes)")
    return "; ".join(problems) or None


def empty_store_has_no_keys(report, label, path):
    why = store_holds_keys(path)
    report.check(why is not None, f"{label}: the empty store holds no keys ({why})",
                 f"{label}: the empty store already holds the keys")


def store_has_keys(ctx):
    why = store_holds_keys(ctx.boot.store_after)
    ctx.report.check(why is None, f"{ctx.label}: the store holds PK, KEK and db with attributes 0x27, "
                     "each the signature list made", f"{ctx.label}: {why}")


def flip_code_byte(source, target):
    """One byte flipped in the middle of the .text section of a PE image; what was done, or None."""
    data = bytearray(Path(source).read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    sections, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    for index in range(sections):
        entry = table + 40 * index
        name = bytes(data[entry:entry + 8]).rstrip(b"\0")
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        if name == b".text" and raw_size:
            data[raw_offset + raw_size // 2] ^= 0x01
            Path(target).write_bytes(data)
            return f"flipped the byte at file offset {raw_offset + raw_size // 2:#x} (.text)"
    return None


def prepare_secure_boot(report, package):
    """The keys, and each case's image set build/qemu/SB-NAME/{SimLoader,TouchSimDxe,TouchUpdate}.efi.
    Returns {image: why it is missing}; every SB- image when the group cannot run."""
    work = WORK["secure-boot"]
    cases = ["signed", "unsigned", "tampered", "other-key", "unsigned-driver", "unsigned-loader"]
    nothing = {f"SB-{c}": "secure boot: not prepared" for c in cases}
    run(["scripts/ovmf-debug.sh"])
    key, cert = sb_sign_key(), SB_CERT
    for f in [f"{QEMU_BIN}/{n}.efi" for n in ("TouchUpdate", "TouchSimDxe", "SimLoader", "SecureBootEnroll")] \
            + [SB_UNSIGNED, key, cert, "build/touchfw"]:
        if not Path(f).is_file():
            report.fail(f"missing {f} (make build)")
            return nothing
    log = f"{work}/keys.log"
    if run(["scripts/secureboot-keys.sh", SB_KEYS], log=log, env={"TOUCH_SIGN_CERT": cert}).returncode != 0:
        report.fail(f"scripts/secureboot-keys.sh: {last_line(log)}")
        return nothing
    report.ok(f"PK, KEK and db updates made (db holds {cert})")

    def sign(k, c, source, target):
        run(["sbsign", "--key", k, "--cert", c, "--output", target, source])

    def verifies(path, c=cert):
        return run(["sbverify", "--cert", c, path]).returncode == 0

    sign(key, cert, f"{QEMU_BIN}/SimLoader.efi", f"{work}/SimLoader.efi")
    sign(key, cert, f"{QEMU_BIN}/TouchSimDxe.efi", f"{work}/TouchSimDxe.efi")
    report.check(verifies(f"{work}/SimLoader.efi") and verifies(f"{work}/TouchSimDxe.efi")
                 and verifies(f"{QEMU_BIN}/TouchUpdate.efi"),
                 f"loader, simulator driver and TouchUpdate.efi verify with {cert}",
                 f"the signed test images do not verify with {cert} (is TOUCH_SIGN_KEY its key?)")
    tampered = f"{work}/TouchUpdate-tampered.efi"
    flipped = flip_code_byte(f"{QEMU_BIN}/TouchUpdate.efi", tampered)
    if flipped is None:
        report.fail("no tampered image made: no .text section")
    elif verifies(tampered):
        report.fail(f"sbverify accepts the tampered image ({flipped})")
    else:
        report.ok(f"tampered image: {flipped}; it no longer verifies with {cert}")
    run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
         "-subj", "/CN=not in db/", "-keyout", f"{work}/other.key", "-out", f"{work}/other.crt"])
    sign(f"{work}/other.key", f"{work}/other.crt", SB_UNSIGNED, f"{work}/TouchUpdate-other.efi")

    loader, driver = f"{work}/SimLoader.efi", f"{work}/TouchSimDxe.efi"
    sets = {"signed": (loader, driver, f"{QEMU_BIN}/TouchUpdate.efi"),
            "unsigned": (loader, driver, SB_UNSIGNED),
            "tampered": (loader, driver, tampered),
            "other-key": (loader, driver, f"{work}/TouchUpdate-other.efi"),
            "unsigned-driver": (loader, f"{QEMU_BIN}/TouchSimDxe.efi", f"{QEMU_BIN}/TouchUpdate.efi"),
            "unsigned-loader": (f"{QEMU_BIN}/SimLoader.efi", driver, f"{QEMU_BIN}/TouchUpdate.efi")}
    missing = {}
    for name, files in sets.items():
        out = Path(f"build/qemu/SB-{name}")
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        for source, target in zip(files, ("SimLoader.efi", "TouchSimDxe.efi", "TouchUpdate.efi")):
            if Path(source).is_file():
                shutil.copy(source, out / target)
            else:
                missing[f"SB-{name}"] = f"secure boot: no {source}"
    return missing


def refused_loader(limit):
    def judge(report, boot):
        if boot.rc == 0:
            report.fail(f"{boot.label}: the firmware started a boot loader without a signature")
        elif any("status 124" in t for t in read_lines(boot.err)):
            report.ok(f"{boot.label}: the firmware did not start it; the run was stopped after {limit} s")
        else:
            report.fail(f"{boot.label}: the run failed otherwise: {last_line(boot.err)}")
    return judge


def secure_boot_rows(refused_limit):
    enrolled = StoreOf("enroll")
    on_enrolled = dict(group="secure-boot", config=Device(extra=VIRTUAL), store=enrolled,
                       expect=[line(r"^touchsim: SecureBoot=1 SetupMode=0$")])
    refused_image = r"^touchsim: \\TouchUpdate.efi refused by the firmware.s image check: 0x8000000F \(Access Denied\)$"

    def refused_row(case, about, why):
        row = Row(case, about, image=f"SB-{case}", **on_enrolled)
        row.expect = row.expect + [
            line(refused_image), no_line(r"^TouchUpdate exit status"),
            # The DEBUG firmware says why.
            line(f"DxeImageVerificationLib: {why}", log="debugcon", fw="debug")]
        return row

    rows = [
        Row("enroll",
            "SecureBootEnroll writes db, KEK and PK in setup mode into a copy of the empty store.",
            group="secure-boot", image="SB-signed", boot_file=f"{QEMU_BIN}/SecureBootEnroll.efi",
            files=[f"{SB_KEYS}/db.auth", f"{SB_KEYS}/KEK.auth", f"{SB_KEYS}/PK.auth"],
            store=EmptyStore(empty_store_has_no_keys), priority=20,
            expect=[line(r"^touchsim: enroll: before: SetupMode=1 SecureBoot=0$")]
            + [line(rf"^touchsim: enroll {key}: [0-9]+ bytes, SetVariable 0x00000000 ") for key in ("db", "KEK", "PK")]
            + [line(r"^touchsim: enroll: after: SetupMode=0; Success$")],
            extra=[store_has_keys]),
        Row("signed", "The image as built runs the reference update.", image="SB-signed",
            **dict(on_enrolled, expect=on_enrolled["expect"] + [
                line(r"^TouchUpdate exit status: 0x00000000"),
                line(r"^touchsim: device version read by the updater: 0x20AD0304$"),
                line(REFERENCE_END)])),
        refused_row("unsigned", "The same build without a signature: refused.",
                    "Image is not signed and SHA256 hash of image is not found in DB/DBX"),
        refused_row("tampered", "The signed image with one byte of its code flipped: refused.",
                    "Image is signed but signature is not allowed by DB and SHA256 hash of image is not found in DB/DBX"),
        refused_row("other-key", "Signed with a certificate db does not hold: refused.",
                    "Image is signed but signature is not allowed by DB and SHA256 hash of image is not found in DB/DBX"),
        Row("unsigned-driver", "A simulator driver without a signature: refused, the loader shuts down.",
            image="SB-unsigned-driver",
            **dict(on_enrolled, expect=on_enrolled["expect"] + [
                line(r"^touchsim: \\TouchSimDxe.efi refused by the firmware.s image check: 0x8000000F \(Access Denied\)$"),
                line(r"^touchsim: the simulated platform did not start: Access Denied$"),
                no_line(r"^TouchUpdate exit status")])),
        Row("unsigned-loader",
            "A boot loader without a signature is refused by the firmware itself, which then waits in its boot "
            "menu: the run is stopped at the time limit.",
            group="secure-boot", image="SB-unsigned-loader", config=Device(extra=VIRTUAL), store=enrolled,
            timeout=refused_limit, boot_expect=refused_loader(refused_limit), priority=15,
            expect=[no_line(r"^touchsim:"),
                    line(r'BdsDxe: failed to load Boot[0-9A-F]{4} "UEFI QEMU HARDDISK[^"]*" from .*: Access Denied$',
                         log="serial.txt"),
                    line(r"The image doesn.t pass verification: .*BOOTIA32\.EFI", log="debugcon", fw="debug")]),
    ]
    return rows


CHAIN_ROWS = [
    Row("chain",
        "The delivery chain on the platform firmware: in Linux, fwupdtool install of the cabinet touchfw cabinet "
        "makes, from its file (no remote), stages its capsule on disk; Linux reboots; the firmware's boot manager "
        "processes the capsule through TouchFmpDxe and the controller is updated; Linux boots again, fwupd reports "
        "success at the new version, the same cabinet again is declined, the ESRT says 0x20AD0304 and status 0, "
        "and VR_ESRT is the host simulation's.",
        config=Device(extra=VIRTUAL + "\nkeep_flash=1"), linux=fwupd_guest("good.cab"), files=[f"{CAP}/good.cab"],
        extra=[delivered("good.cab", GOOD_VERSION, 0,
                         r"Name:\s+UEFI Device Firmware\n(.*\n)*  Version:\s+548143873\n(.*\n)*  UpdateState:\s+success\n"
                         r"(.*\n)*    Version:\s+548209412\n")],
        record=[SimRecord()], **CHAIN),
    Row("chain rejected frame",
        "The chain with a bootloader that rejects the 7th frame: the capsule's update fails, the controller waits "
        "in its bootloader, the ESRT carries 0x1803 (version 0). fwupd 2.0.20 reports no result for the device "
        "(get-results exit 2), and a second install stages the capsule again.",
        config=Device(extra=VIRTUAL + "\nkeep_flash=1\nreject_frame=7"), linux=fwupd_guest("good.cab"),
        files=[f"{CAP}/good.cab"], extra=[delivered("good.cab", 0, 0x1803, NO_RESULT)],
        **CHAIN),
    Row("chain another key",
        "The chain with a cabinet whose capsule is signed by another key: TouchFmpDxe refuses it (0x1012) with "
        "no bus transfer, the controller keeps 0x20AC0301; fwupd reports no result (get-results exit 2).",
        config=Device(extra=VIRTUAL + "\nkeep_flash=1"), linux=fwupd_guest("other-signer.cab"),
        files=[f"{CAP}/other-signer.cab"],
        extra=[delivered("other-signer.cab", OLD_VERSION, 0x1012, NO_RESULT)], **CHAIN),

]


def groups(refused_limit):
    """{group: (work folder, prepare, rows)} in the order they run."""
    return {"qemu": (WORK["qemu"], prepare_qemu, QEMU_ROWS + CAPSULE_ROWS),
            "secure-boot": (WORK["secure-boot"], prepare_secure_boot, secure_boot_rows(refused_limit)),
            # The fwupd delivery chain on the platform firmware (make test-chain alone).
            "chain": (WORK["qemu"], prepare_chain, CHAIN_ROWS)}
