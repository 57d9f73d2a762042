"""The QEMU test harness: boots of scripts/qemu-run.sh run by a pool of two,
the rows of the scenario tables (tests/qemu/scenarios.py) judged by what the
boots left, and ok/FAIL lines with their counts.

Plain Python 3 (Debian's); no module beyond the standard library.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Union

ROOT = Path(__file__).resolve().parents[2]
TOUCHFW = "build/touchfw"
REFERENCE_DEVICE = "packages/reference-controller.json"
FIRMWARES = ("debian", "debug")
EMPTY_VARS = {"debian": "/usr/share/OVMF/OVMF32_VARS_4M.fd", "debug": ".cache/ovmf-debug/OVMF_VARS.fd",
              "platform": ".cache/ovmf-platform/OVMF_VARS.fd"}
# The Linux guest a capsule row hands over to (scripts/linux-initramfs.py makes them),
# and the memory its machine gets: the kernel's EFI stub moves the kernel into an
# area of its own as large as the one the loader gives it (64 MiB for Debian's),
# which a machine of 256 MiB has no free block for after the capsules.
LINUX_FILES = ["build/linux/vmlinuz", "build/linux/initrd.gz"]
# The guest with Debian's fwupd (scripts/linux-guest.py initramfs makes it).
FWUPD_LINUX_FILES = ["build/linux-fwupd/vmlinuz", "build/linux-fwupd/initrd.gz"]
LINUX_MEMORY = 512


# --- ok/FAIL lines --------------------------------------------------------------
class Report:
    """Counts the checks, overall and per group, and prints each as it is made."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.groups = {}
        self.group = "qemu"

    def _count(self, ok):
        counts = self.groups.setdefault(self.group, [0, 0])
        counts[0 if ok else 1] += 1
        if ok:
            self.passed += 1
        else:
            self.failed += 1

    def ok(self, message):
        self._count(True)
        print(f"ok   - {message}", flush=True)

    def fail(self, message, dump=None):
        self._count(False)
        print(f"FAIL - {message}", flush=True)
        if dump is not None:
            for line in read_lines(dump):
                print(f"       {line}")
            sys.stdout.flush()

    def check(self, ok, message, why=None):
        """ok: message; otherwise why (or message) as a failure."""
        if ok:
            self.ok(message)
        else:
            self.fail(why if why is not None else message)
        return ok


def read_lines(path):
    """The file's lines as grep sees them (split at newlines only)."""
    try:
        text = Path(path).read_bytes().decode("utf-8", errors="replace")
    except OSError:
        return []
    lines = text.split("\n")
    return lines[:-1] if lines and lines[-1] == "" else lines


def has_line(path, pattern):
    regex = re.compile(pattern)
    return any(regex.search(line) for line in read_lines(path))


def expect_line(report, name, path, pattern):
    if has_line(path, pattern):
        report.ok(f"{name}: {pattern}")
    else:
        report.fail(f"{name}: no line matching '{pattern}'", dump=path)


def expect_no_line(report, name, path, pattern):
    if has_line(path, pattern):
        report.fail(f"{name}: a line matches '{pattern}'", dump=path)
    else:
        report.ok(f"{name}: no line matches '{pattern}'")


def last_line(path):
    lines = read_lines(path)
    return lines[-1] if lines else ""


def run(args, log=None, env=None):
    """Runs a command from the tree's root; its output to LOG (or captured)."""
    full_env = dict(os.environ, **(env or {}))
    if log is not None:
        with open(log, "w") as out:
            result = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, env=full_env)
    else:
        result = subprocess.run(args, capture_output=True, text=True, env=full_env)
    return result


def strip_terminal(path, out):
    """serial.log without the terminal control sequences and carriage returns."""
    text = Path(path).read_bytes().decode("utf-8", errors="replace") if Path(path).exists() else ""
    Path(out).write_text(re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text).replace("\r", ""))


# --- What the host simulation and touchfw say -----------------------------------
class Sim:
    """touchfw simulate PACKAGE --device DEVICE --json, computed once per device."""

    _cache = {}
    _lock = threading.Lock()

    def __init__(self, data):
        self.data = data

    @classmethod
    def of(cls, package, device):
        with cls._lock:
            key = (package, device)
            if key not in cls._cache:
                out = run([TOUCHFW, "simulate", package, "--device", device, "--json"])
                try:
                    data = json.loads(out.stdout)
                except ValueError:
                    data = {"error": out.stderr.strip()}
                cls._cache[key] = Sim(data)
            return cls._cache[key]

    @property
    def status(self):
        return "0x%08X" % self.data["status"]

    @property
    def version(self):
        return "0x%08X" % self.data["device"]["version"]

    @property
    def transfers(self):
        return self.data["transfers"]

    @property
    def record(self):
        return self.data.get("record")


RECORD_KEYS = ["FwVersion", "LowestSupportedFwVersion", "LastAttemptVersion", "LastAttemptStatus"]


def esrt(vars_file):
    """touchfw esrt --varstore VARS --json: (exit status, record or None, stderr)."""
    out = run([TOUCHFW, "esrt", "--varstore", str(vars_file), "--json"])
    try:
        record = json.loads(out.stdout) if out.returncode == 0 else None
    except ValueError:
        record = None
    return out.returncode, record, out.stderr.strip()


def same_record(vars_file, sim):
    """None when the store's record is the host simulation's; else why not."""
    rc, got, err = esrt(vars_file)
    want = sim.record
    if rc != 0 or got is None or "error" in sim.data:
        return f"esrt: {err} simulate: {sim.data.get('error', '')}"
    if want is None or any(got.get(k) != want.get(k) for k in RECORD_KEYS):
        return f"firmware { {k: got.get(k) for k in RECORD_KEYS} } host {want}"
    return None


def no_record(vars_file):
    """None when touchfw esrt finds no VR_ESRT in the store (exit 1); else why not."""
    out = run([TOUCHFW, "esrt", "--varstore", str(vars_file)])
    if out.returncode == 1 and "no variable VR_ESRT" in out.stderr:
        return None
    return f"touchfw esrt exited {out.returncode}: {out.stderr.strip()}"


# --- Boots ------------------------------------------------------------------------
@dataclass(eq=False)
class Boot:
    """One scripts/qemu-run.sh run. Its variable store is copied, as the boot
    left it, to OUT.vars-after: later boots on the same store change the file,
    the checks read the copy."""

    label: str
    fw: str
    out: str
    image: str = "RELEASE"
    config: Optional[str] = None
    vars: Optional[str] = None            # the store file (None: OUT/vars.fd, fresh)
    vars_from: Optional["Boot"] = None    # start from the store another boot left
    boot: Optional[str] = None
    files: list = field(default_factory=list)
    timeout: Optional[int] = None
    x86_64: bool = False                  # qemu-system-x86_64 (a 64-bit CPU), same firmware
    memory: Optional[int] = None          # MiB (None: qemu-run.sh's 256)
    reboot: bool = False                  # a reset restarts the machine (qemu-run.sh --reboot)
    after: list = field(default_factory=list)
    priority: int = 0                     # higher starts first among ready boots
    rc: Optional[int] = None
    seconds: float = 0.0
    done: threading.Event = field(default_factory=threading.Event)

    @property
    def err(self):
        return self.out + ".err"

    @property
    def store_after(self):
        return self.out + ".vars-after"

    def log(self, name):
        return f"{self.out}/{name}"

    def deps(self):
        return self.after + ([self.vars_from] if self.vars_from else [])

    def execute(self):
        start = time.monotonic()
        try:
            if self.vars_from is not None:
                shutil.copy(self.vars_from.store_after, self.vars)
            args = ["scripts/qemu-run.sh", "--firmware", self.fw, "--image", self.image, "--out", self.out]
            if self.config:
                args += ["--config", self.config]
            if self.vars:
                args += ["--vars", self.vars]
            if self.boot:
                args += ["--boot", self.boot]
            for f in self.files:
                args += ["--file", f]
            if self.x86_64:
                args.append("--x86-64")
            if self.memory:
                args += ["--memory", str(self.memory)]
            if self.reboot:
                args.append("--reboot")
            env = dict(os.environ)
            if self.timeout:
                env["TOUCH_QEMU_TIMEOUT"] = str(self.timeout)
            with open(self.err, "w") as err:
                self.rc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=err, env=env).returncode
            store = self.vars or f"{self.out}/vars.fd"
            if os.path.exists(store):
                shutil.copy(store, self.store_after)
        except Exception as error:   # reported as the boot's failure
            self.rc = -1
            with open(self.err, "a") as err:
                err.write(f"harness: {error}\n")
        self.seconds = time.monotonic() - start

    def wait(self):
        self.done.wait()
        return self


class Pool:
    """Runs the boots WORKERS at a time, each once every boot it depends on
    (after, vars_from) has ended; among the ready ones the highest priority
    first, then the first listed."""

    def __init__(self, boots, workers=2):
        self.pending = list(boots)
        self.order = {id(b): i for i, b in enumerate(boots)}
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self._work, daemon=True) for _ in range(workers)]
        self.started = time.monotonic()

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def _work(self):
        while True:
            with self.cond:
                while True:
                    if not self.pending:
                        return
                    ready = [b for b in self.pending if all(d.done.is_set() for d in b.deps())]
                    if ready:
                        break
                    self.cond.wait()
                boot = max(ready, key=lambda b: (b.priority, -self.order[id(b)]))
                self.pending.remove(boot)
            boot.execute()
            with self.cond:
                boot.done.set()
                self.cond.notify_all()


def judge_boot(report, boot, expect="ok", what="booted, ran and shut down without an ASSERT"):
    """The boot's own outcome: ok (qemu-run.sh exits 0), or a stop the row expects."""
    boot.wait()
    if expect == "ok":
        report.check(boot.rc == 0, f"{boot.label}: {what}", f"{boot.label}: {last_line(boot.err)}")
    else:
        expect(report, boot)


# --- The rows of a table --------------------------------------------------------
@dataclass
class Device:
    """A controller description (JSON) with EDITS applied, made into the
    simulator's configuration by touchfw device --qemu-config; EXTRA lines
    are added after it (virtual_time=1, reject_frame=7, ...)."""

    edits: dict = field(default_factory=dict)
    extra: str = ""
    base: str = REFERENCE_DEVICE


@dataclass
class Expect:
    """A line that must (or, ABSENT, must not) be in a log of the boot: run
    (run.log), debugcon (debugcon.log), serial (serial.log) or serial.txt
    (serial.log without terminal sequences). PATTERN may be a function of the
    row's host simulation (Sim). FW/IMAGE: only on that firmware/image."""

    pattern: Union[str, Callable]
    log: str = "run"
    absent: bool = False
    fw: Optional[str] = None
    image: Optional[str] = None


def line(pattern, log="run", **only):
    return Expect(pattern, log, False, **only)


def no_line(pattern, log="run", **only):
    return Expect(pattern, log, True, **only)


@dataclass
class SimRecord:
    """The record touchfw esrt reads from the store is the one touchfw
    simulate leaves for the row's device (four fields)."""
    said: str = "the record in NVRAM is the host simulation's"


@dataclass
class NoRecord:
    """touchfw esrt finds no VR_ESRT in the store (exits 1)."""
    said: str = "no record in the variable store"


@dataclass
class RecordFields:
    """These fields of the record, as given."""
    fields: dict
    said: str


@dataclass
class ExactRecord:
    """touchfw esrt --json reads exactly WANT(boot number)."""
    want: Callable


@dataclass
class EmptyStore:
    """A copy of the firmware's empty store (made before any boot, and
    checked then by CHECK(report, label, path)); the row's boots run on it
    one after the other."""
    check: Optional[Callable] = None


@dataclass
class StoreOf:
    """A copy of the store the named row's boot on the same firmware left."""
    row: str


@dataclass
class Row:
    name: str
    about: str
    config: Union[str, Device, None] = None
    image: Union[str, dict] = "RELEASE"          # or {firmware: image}
    firmwares: tuple = FIRMWARES
    exit: Optional[str] = None                   # TouchUpdate exit status (regex after it)
    expect: list = field(default_factory=list)
    record: list = field(default_factory=list)
    boots: int = 1                               # boots one after the other on one store
    store: Union[None, EmptyStore, StoreOf] = None
    boot_expect: Union[str, Callable] = "ok"     # or a judge(report, boot)
    boot_said: str = "booted, ran and shut down without an ASSERT"
    boot_file: Optional[str] = None              # booted in place of SimLoader.efi
    files: list = field(default_factory=list)
    capsules: list = field(default_factory=list) # CapsuleLoader's list, in order ("!lock": the lock event)
    linux: Optional[str] = None                  # kernel command line: CapsuleLoader then starts
                                                 # the Linux guest (on qemu-system-x86_64)
    guest: str = "plain"                         # that guest: "plain" (busybox) or "fwupd"
    reboot: bool = False                         # a reset restarts the machine
    timeout: Optional[int] = None
    extra: list = field(default_factory=list)    # check(ctx) for what the above cannot say
    group: str = "qemu"
    subdir: str = ""
    priority: int = 0
    # Filled in by the harness.
    config_file: Optional[str] = None
    device_file: Optional[str] = None
    runs: list = field(default_factory=list)     # [(fw, image, [Boot, ...])]

    @property
    def slug(self):
        return self.name.replace(" ", "-")

    def image_on(self, fw):
        return self.image[fw] if isinstance(self.image, dict) else self.image

    def label(self, fw, number):
        if isinstance(self.image, dict):
            return f"{self.name}/{self.image_on(fw)} image on {fw} OVMF"
        return f"{self.name}/{fw}" + (f" boot {number}" if self.boots > 1 else "")


@dataclass
class Context:
    """What a row's extra check sees: one boot of the row."""
    report: Report
    row: Row
    fw: str
    image: str
    boot: Boot
    number: int
    label: str
    sim: Optional[Sim]
    package: str


def prepare_row(row, work, package, report):
    """Writes the row's configuration (and device description) before any boot."""
    base = Path(work) / row.subdir
    base.mkdir(parents=True, exist_ok=True)
    if isinstance(row.config, Device):
        device = row.config.base
        if row.config.edits:
            data = json.loads(Path(row.config.base).read_text())
            data.update(row.config.edits)
            device = str(base / f"{row.slug}.json")
            Path(device).write_text(json.dumps(data))
        row.device_file = device
        row.config_file = str(base / f"{row.slug}.cfg")
        out = run([TOUCHFW, "device", device, "--qemu-config", row.config_file])
        if out.returncode != 0:
            report.fail(f"{row.name}: touchfw device {device} --qemu-config: {out.stderr.strip()}")
        if row.config.extra:
            with open(row.config_file, "a") as cfg:
                cfg.write(row.config.extra.rstrip("\n") + "\n")
    elif isinstance(row.config, str):
        row.config_file = str(base / f"{row.slug}.cfg")
        Path(row.config_file).write_text(row.config.rstrip("\n") + "\n")


def make_boots(row, work, rows_by_name, report):
    """The row's boots, each firmware's chain in order; store copies made here."""
    base = Path(work) / row.subdir
    boots = []
    for fw in row.firmwares:
        image = row.image_on(fw)
        chain = []
        vars_file = None
        vars_from = None
        if isinstance(row.store, EmptyStore):
            vars_file = str(base / f"{row.slug}-{fw}.vars")
            shutil.copy(EMPTY_VARS[fw], vars_file)
            if row.store.check:
                row.store.check(report, f"{row.name}/{fw}", vars_file)
        elif isinstance(row.store, StoreOf):
            vars_file = str(base / f"{row.slug}-{fw}.vars")
            other = rows_by_name.get(row.store.row)
            found = [bs[-1] for f, _, bs in (other.runs if other else []) if f == fw and bs]
            if not found:
                report.fail(f"{row.label(fw, 1)}: no boot of {row.store.row} on {fw} to start from")
                continue
            vars_from = found[0]
        files = list(row.files)
        listing = base / f"{row.slug}-{fw}-files"
        if row.capsules:
            listing.mkdir(parents=True, exist_ok=True)
            (listing / "capsules.txt").write_text("".join(c + "\n" for c in row.capsules))
            # A line starting with "!" is an action of the loader's, not a file.
            files += [str(base / c) for c in sorted(set(row.capsules)) if not c.startswith("!")]
            files.append(str(listing / "capsules.txt"))
        if row.linux is not None:
            listing.mkdir(parents=True, exist_ok=True)
            (listing / "cmdline.txt").write_text(row.linux + "\n")
            files += (FWUPD_LINUX_FILES if row.guest == "fwupd" else LINUX_FILES) + [str(listing / "cmdline.txt")]
        for number in range(1, row.boots + 1):
            suffix = f"-{number}" if row.boots > 1 else ""
            boot = Boot(label=row.label(fw, number), fw=fw, image=image,
                        out=str(base / f"{row.slug}-{fw}{suffix}"), config=row.config_file,
                        vars=vars_file, vars_from=vars_from, boot=row.boot_file, files=files,
                        timeout=row.timeout, x86_64=row.linux is not None,
                        memory=LINUX_MEMORY if row.linux is not None else None, after=chain[-1:],
                        priority=row.priority, reboot=row.reboot)
            vars_from = None
            chain.append(boot)
        row.runs.append((fw, image, chain))
        boots += chain
    return boots


def judge_row(row, report, package):
    """The row's checks, boot by boot, once each boot has ended."""
    sim = Sim.of(package, row.device_file) if row.device_file else None
    for fw, image, chain in row.runs:
        for number, boot in enumerate(chain, 1):
            boot.wait()
            name = boot.label
            judge_boot(report, boot, row.boot_expect, row.boot_said)
            if row.exit is not None:
                status = row.exit(sim) if callable(row.exit) else row.exit
                expect_line(report, name, boot.log("run.log"), f"^TouchUpdate exit status: {status}")
            for e in row.expect:
                if (e.fw and e.fw != fw) or (e.image and e.image != image):
                    continue
                pattern = e.pattern(sim) if callable(e.pattern) else e.pattern
                path = boot.log(e.log if e.log == "serial.txt" else e.log + ".log")
                if e.log == "serial.txt":
                    strip_terminal(boot.log("serial.log"), path)
                (expect_no_line if e.absent else expect_line)(report, name, path, pattern)
            for want in row.record:
                judge_record(report, name, boot, want, sim, number)
            for check in row.extra:
                check(Context(report, row, fw, image, boot, number, name, sim, package))


def judge_record(report, name, boot, want, sim, number):
    store = boot.store_after
    if isinstance(want, SimRecord):
        why = same_record(store, sim)
        report.check(why is None, f"{name}: {want.said}", f"{name}: not so ({want.said}): {why}")
    elif isinstance(want, NoRecord):
        why = no_record(store)
        report.check(why is None, f"{name}: {want.said}", f"{name}: {why}")
    elif isinstance(want, RecordFields):
        rc, got, err = esrt(store)
        ok = got is not None and all(got.get(k) == v for k, v in want.fields.items())
        report.check(ok, f"{name}: {want.said}", f"{name}: not so: {got if got is not None else err}")
    elif isinstance(want, ExactRecord):
        expected = want.want(number)
        rc, got, err = esrt(store)
        if got is None:
            report.fail(f"{name}: touchfw esrt --varstore: {err}")
        else:
            report.check(got == expected, f"{name}: touchfw esrt --varstore reads {json.dumps(expected)}",
                         f"{name}: touchfw esrt --varstore reads {json.dumps(got)}, not {json.dumps(expected)}")
