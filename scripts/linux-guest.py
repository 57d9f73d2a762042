#!/usr/bin/env python3
"""The QEMU tests' Linux guest with fwupd: its cached root, and its initramfs.

    scripts/linux-guest.py prepare               (scripts/setup.sh runs it)
    scripts/linux-guest.py initramfs [--out DIR] (default build/linux-fwupd)

prepare makes .cache/linux-guest/ once (skipped when its stamp names the same
kernel and fwupd):
  modules/   the few modules of the kernel in .cache/linux/boot that the guest
             loads, from the same Debian kernel package (fetched again with
             apt-get download, only these kept, uncompressed as Debian 12
             ships them), and load.order, their paths in the order insmod
             takes them (each after the modules its .modinfo depends on):
             the ESP's disk (AHCI: QEMU's q35 puts the test's `-drive` on its
             ICH9 AHCI controller, which Debian's IA-32 OVMF boots from, so
             the drive needs no other QEMU option), vfat with the code pages
             its default mount options name (cp437, ascii), and efivarfs.
  root/      Debian's fwupd as the host has it installed (scripts/setup.sh
             installs the fwupd package): fwupdtool, the libraries ldd
             finds for it (its own plugins are built into libfwupdengine),
             its quirks, /etc/os-release, the C.UTF-8 locale (its text has
             UTF-8 marks), fwupd.conf and root's passwd line (GLib looks the
             user up). This is the smallest way that
             runs Debian's own fwupd: no daemon, D-Bus, polkit or systemd,
             no second download, and nothing fwupdtool does not load.
  stamp      the kernel and fwupd versions it was made from, and its layout.

initramfs packs Debian's static busybox, modules/, root/ and an /init into
DIR/initrd.gz (cpio newc, gzip; fixed times and owners, files in name order,
so the same cache makes the same bytes; not compressed again while the
digest of its contents in DIR/initrd.sha256 holds) and copies the kernel to
DIR/vmlinuz.

The /init mounts proc, sysfs, devtmpfs, efivarfs and the ESP (the boot disk's
first partition, or the whole disk without a partition table, at /boot/efi), keeps fwupd's state (/var/lib/fwupd, its
history of updates) in \\touchos\\fwupd on the ESP so that it outlives a
reboot, prints the ESRT as the plain guest does ("touchos: sysfs begin" ...
"touchos: sysfs end, N files"), then runs the actions the kernel command line
asks for, each between "touchos: fwupd ACTION begin" and "touchos: fwupd
ACTION end, exit N":
  touchos.do=A,B,...   devices (fwupdtool get-devices), install (fwupdtool
                       install of the cabinet), reinstall (the same with
                       --allow-reinstall), results (fwupdtool get-results of
                       the controller's device, then get-devices --json; the
                       exit status is get-results'),
                       efivars (the capsule delivery variables fwupd reads
                       and writes, NAME=hex bytes after the attributes, and
                       the files under the ESP's \\EFI\\UpdateCapsule and
                       \\touchos)
  touchos.cab=NAME     the cabinet's file in the ESP's root (touch.cab)
  touchos.guid=GUID    the device results reads (the controller's image type)
  touchos.flags=F,G    more fwupdtool options for install and reinstall
                       (e.g. --force,--allow-older)
  touchos.then=reboot  reboot -f at the end (a warm reset: the firmware runs
                       again); reboot-once: a reboot when the ESP has no
                       \\touchos\\rebooted yet (which it then writes), else
                       a power-off; else the machine powers off
fwupdtool runs as a user would run it: /etc/fwupd/fwupd.conf names the ESP
(EspLocation=/boot/efi) and enables no remote; no daemon runs, no network.
"""

import argparse
import gzip
import hashlib
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CACHE = ROOT / ".cache/linux-guest"
KERNELS = ROOT / ".cache/linux/boot"
FWUPDTOOL = Path("/usr/bin/fwupdtool")
WANTED_MODULES = ["ahci", "sd_mod", "vfat", "nls_cp437", "nls_ascii", "efivarfs"]
# What fwupdtool reads besides its libraries.
FWUPD_DATA = ["/usr/share/fwupd/quirks.d", "/etc/os-release", "/usr/lib/locale/C.utf8"]
# Raised when what prepare puts in the cache changes, so that it is made again.
LAYOUT = 2
CONTROLLER_GUID = "5d44408d-5964-4d58-8106-be43166e3923"

_spec = importlib.util.spec_from_file_location("linux_initramfs", ROOT / "scripts/linux-initramfs.py")
initramfs_lib = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(initramfs_lib)

FWUPD_CONF = """[fwupd]
# The ESP as the guest's /init mounts it.
EspLocation=/boot/efi
"""

INIT = r"""#!/bin/sh
# The fwupd guest's only process: the ESRT as sysfs shows it, then the fwupd
# actions the kernel command line names, each between marker lines, then a
# reboot or a power-off. The kernel's own messages stay off the console.
export PATH=/bin:/usr/bin LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/fwupd HOME=/root LANG=C.UTF-8
# fwupd 2.0 finds the ESP through UDisks (D-Bus) and takes EspLocation only
# as a choice among the volumes UDisks lists: with neither running here it
# finds none ("UEFI ESP partition not detected"). Its ESP path override is
# the one way to name the mounted ESP without them.
export FWUPD_UEFI_ESP_PATH=/boot/efi
dmesg -n 1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /var/lib/fwupd /var/cache/fwupd /run/lock

arg() {
  for word in $(cat /proc/cmdline); do
    case "$word" in "touchos.$1="*) echo "${word#touchos.$1=}"; return ;; esac
  done
  echo "$2"
}

for m in $(cat /lib/modules/load.order); do
  insmod "/lib/modules/$m" || echo "touchos: insmod $m failed"
done
mount -t efivarfs efivarfs /sys/firmware/efi/efivars || echo "touchos: efivarfs not mounted"
# The disk appears once the AHCI port is probed, its partitions right after
# it. The ESP: the first partition, or the whole disk when it has no
# partition table (a FAT image).
i=0
while [ ! -b /dev/sda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 0.3
esp=/dev/sda1
[ -b $esp ] || esp=/dev/sda
if mount -t vfat $esp /boot/efi; then
  mkdir -p /boot/efi/touchos/fwupd && mount -o bind /boot/efi/touchos/fwupd /var/lib/fwupd
else
  echo "touchos: the ESP ($esp) was not mounted"
fi

echo "touchos: sysfs begin"
n=0
for f in $(find /sys/firmware/efi/esrt -type f | sort) /sys/firmware/efi/fw_platform_size; do
  echo "${f#/sys/firmware/}=$(cat "$f")"
  n=$((n + 1))
done
echo "touchos: sysfs end, $n files"

cab=/boot/efi/$(arg cab touch.cab)
guid=$(arg guid CONTROLLER_GUID)
flags=$(arg flags "" | tr ',' ' ')
# fwupdtool's progress lines ("Loading…: 40%") are left out.
fwupd() {
  local rc=0
  fwupdtool "$@" </dev/null >/tmp/fwupd.out 2>&1 || rc=$?
  grep -v -E '^[A-Z][^:]*: [0-9]+%$' /tmp/fwupd.out
  return $rc
}
# A variable's value without its 4 bytes of attributes, as hex bytes.
efivar() {
  if [ -e "/sys/firmware/efi/efivars/$1" ]; then
    echo "$1=$(od -An -tx1 -v -j4 "/sys/firmware/efi/efivars/$1" | tr -d '\n' | sed 's/^ //')"
  else
    echo "$1 absent"
  fi
}
device_id() {
  fwupdtool get-devices --json </dev/null 2>/dev/null \
    | awk -v guid="$guid" '/"DeviceId"/ { gsub(/[",]/, "", $3); id = $3 } index($0, "\"" guid "\"") { print id; exit }'
}
for action in $(arg do "" | tr ',' ' '); do
  echo "touchos: fwupd $action begin"
  case "$action" in
    devices) fwupd get-devices ;;
    install) fwupd install $flags "$cab" ;;
    reinstall) fwupd install --allow-reinstall $flags "$cab" ;;
    results) id=$(device_id)
             echo "device id: ${id:-none for $guid}"
             fwupd get-results "${id:-$guid}"; status=$?
             fwupd get-devices --json
             (exit $status) ;;
    efivars) for name in OsIndicationsSupported OsIndications BootCurrent BootNext SecureBoot; do
               efivar "$name-8be4df61-93ca-11d2-aa0d-00e098032b8c"
             done
             for f in /sys/firmware/efi/efivars/Capsule*-39b68c46-f7fb-441b-b6ec-16b0f69821f3; do
               [ ! -e "$f" ] || efivar "${f##*/}"
             done
             find /boot/efi/EFI/UpdateCapsule /boot/efi/touchos -type f 2>/dev/null | sort ;;
    *) echo "touchos: unknown action $action"; false ;;
  esac
  echo "touchos: fwupd $action end, exit $?"
done
# reboot-once: a reboot when the ESP holds no mark of one yet (the mark is
# left for the next boot), else a power-off.
then=$(arg then poweroff)
if [ "$then" = reboot-once ]; then
  if [ -e /boot/efi/touchos/rebooted ]; then then=poweroff; else then=reboot; touch_mark=1; fi
fi
[ -z "${touch_mark:-}" ] || { echo "$(cat /proc/sys/kernel/random/boot_id)" > /boot/efi/touchos/rebooted; echo "touchos: rebooting once"; }
sync
umount /var/lib/fwupd /boot/efi 2>/dev/null
if [ "$then" = reboot ]; then reboot -f; else poweroff -f; fi
""".replace("CONTROLLER_GUID", CONTROLLER_GUID)

APPLETS = ["sh", "dmesg", "mount", "umount", "find", "sort", "cat", "poweroff", "reboot", "insmod", "mkdir",
           "sleep", "grep", "awk", "tr", "sync", "echo", "od", "sed"]


def fail(message):
    print(f"linux-guest: {message}", file=sys.stderr)
    sys.exit(1)


def kernel():
    kernels = sorted(KERNELS.glob("vmlinuz-*"))
    if len(kernels) != 1:
        fail(f"{len(kernels)} kernels in {KERNELS}, one wanted (make setup)")
    return kernels[0]


def fwupd_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "fwupd"], capture_output=True, text=True)
    if out.returncode != 0 or not FWUPDTOOL.is_file():
        fail("fwupd is not installed (scripts/setup.sh installs it)")
    return out.stdout.strip()


def modinfo_depends(path):
    """The modules a module's .modinfo section says it depends on."""
    data = path.read_bytes()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx]
    for name, _, _, _, offset, size in sections:
        end = data.index(b"\0", names[4] + name)
        if data[names[4] + name:end] == b".modinfo":
            for field in data[offset:offset + size].split(b"\0"):
                if field.startswith(b"depends="):
                    return [d for d in field[8:].decode().split(",") if d]
    return []


def prepare_modules(release, work):
    """The wanted modules and their dependencies, from the kernel package, in load order."""
    package = f"linux-image-{release}"
    log = work / "download.log"
    with open(log, "w") as out:
        if subprocess.run(["apt-get", "download", "-qq", package], cwd=work, stdout=out, stderr=out).returncode:
            # Debian's archive keeps the current kernel ABI only: a kernel
            # unpacked before the archive moved on has no package any more.
            fail(f"apt-get download {package} failed (when the archive has a newer kernel, remove "
                 f".cache/linux and run scripts/setup.sh again):\n{log.read_text().strip()}")
    debs = list(work.glob(f"{package}_*.deb"))
    unpack = work / "unpack"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(unpack)], check=True)
    tree = unpack / "lib/modules" / release
    by_name = {p.name[:-3].replace("-", "_"): p for p in tree.rglob("*.ko")}
    order, seen = [], set()

    def visit(name):
        key = name.replace("-", "_")
        if key in seen:
            return
        seen.add(key)
        if key not in by_name:
            fail(f"module {name} is not in {package} (built in, or renamed?)")
        for dep in modinfo_depends(by_name[key]):
            visit(dep)
        order.append(by_name[key].relative_to(tree))

    for name in WANTED_MODULES:
        visit(name)
    modules = work / "modules"
    for rel in order:
        (modules / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(tree / rel, modules / rel)
    (modules / "load.order").write_text("".join(f"{rel}\n" for rel in order))
    (modules / "modules.dep").write_text("".join(
        f"{rel}: {' '.join(str(by_name[d.replace('-', '_')].relative_to(tree)) for d in modinfo_depends(tree / rel))}\n"
        .replace(": \n", ":\n") for rel in order))
    shutil.rmtree(unpack)
    for deb in debs:
        deb.unlink()
    log.unlink()


def prepare_root(work):
    """fwupdtool, the libraries it loads, its data and configuration."""
    root = work / "root"
    out = subprocess.run(["ldd", str(FWUPDTOOL)], capture_output=True, text=True, check=True).stdout
    files = [str(FWUPDTOOL)]
    for line in out.splitlines():
        found = re.match(r"\s*(?:\S+ => )?(/\S+) \(0x", line)
        if found:
            files.append(found.group(1))
        elif "=>" in line and "not found" in line:
            fail(f"fwupdtool: {line.strip()}")
    for name in files:
        target = root / name.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(os.path.realpath(name), target)
        target.chmod(0o755)
    # The engine's private libraries are found through fwupdtool's RUNPATH,
    # whose versioned folder the init's LD_LIBRARY_PATH need not know.
    private = [Path(f).parent for f in files if "/fwupd-" in f]
    if private:
        (root / "usr/lib/x86_64-linux-gnu/fwupd").symlink_to(private[0].name)
    for name in FWUPD_DATA:
        source = Path(name)
        target = root / name.lstrip("/")
        if source.is_dir():
            shutil.copytree(source, target)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
    (root / "etc/fwupd/remotes.d").mkdir(parents=True)
    (root / "etc/fwupd/fwupd.conf").write_text(FWUPD_CONF)
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")


def prepare():
    vmlinuz = kernel()
    release = vmlinuz.name[len("vmlinuz-"):]
    stamp = f"layout {LAYOUT}\nkernel {release}\nfwupd {fwupd_version()}\n"
    if (CACHE / "stamp").is_file() and (CACHE / "stamp").read_text() == stamp:
        print(f"linux-guest: {CACHE} is ready")
        return 0
    CACHE.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="linux-guest.", dir=CACHE.parent))
    print(f"linux-guest: making {CACHE} (modules of linux-image-{release}, fwupd {fwupd_version()})")
    prepare_modules(release, work)
    prepare_root(work)
    (work / "stamp").write_text(stamp)
    if CACHE.exists():
        shutil.rmtree(CACHE)
    work.rename(CACHE)
    size = sum(p.stat().st_size for p in CACHE.rglob("*") if p.is_file() and not p.is_symlink())
    print(f"linux-guest: {CACHE} ready, {size // 1024} KiB")
    return 0


def tree_entries(base, prefix):
    """cpio entries of every file, folder and link under BASE, named below PREFIX, in name order."""
    entries = []
    for path in sorted(base.rglob("*")):
        name = prefix + str(path.relative_to(base))
        if path.is_symlink():
            entries.append((name, 0o120777, os.readlink(path).encode(), 0, 0))
        elif path.is_dir():
            entries.append((name, 0o040755, b"", 0, 0))
        else:
            entries.append((name, 0o100755 if os.access(path, os.X_OK) else 0o100644, path.read_bytes(), 0, 0))
    return entries


def initramfs(out):
    if not (CACHE / "stamp").is_file():
        fail(f"{CACHE} is missing (scripts/setup.sh makes it)")
    vmlinuz = kernel()
    busybox = initramfs_lib.BUSYBOX.read_bytes() if initramfs_lib.BUSYBOX.is_file() else b""
    if not initramfs_lib.is_static_elf(busybox):
        fail(f"{initramfs_lib.BUSYBOX} is not a static 64-bit busybox (busybox-static, make setup)")
    directory = 0o040755
    entries = [(d, directory, b"", 0, 0) for d in ["bin", "dev", "proc", "sys", "run", "tmp", "boot", "boot/efi",
                                                     "root", "lib", "lib/modules"]]
    entries += [("dev/console", 0o020600, b"", 5, 1), ("bin/busybox", 0o100755, busybox, 0, 0),
                ("init", 0o100755, INIT.encode(), 0, 0)]
    entries += [(f"bin/{applet}", 0o120777, b"busybox", 0, 0) for applet in APPLETS]
    entries += tree_entries(CACHE / "modules", "lib/modules/")
    root = tree_entries(CACHE / "root", "")
    have = {e[0] for e in entries}
    entries += [e for e in root if e[0] not in have]
    cpio = initramfs_lib.cpio_newc(entries)
    out.mkdir(parents=True, exist_ok=True)
    initrd = out / "initrd.gz"
    # Compressing takes seconds: an archive whose contents are unchanged
    # (the digest beside it) is kept as it is.
    digest = hashlib.sha256(cpio).hexdigest()
    stamp = out / "initrd.sha256"
    if initrd.is_file() and stamp.is_file() and stamp.read_text().strip() == digest:
        size = initrd.stat().st_size
    else:
        archive = gzip.compress(cpio, compresslevel=6, mtime=0)
        (out / "initrd.gz.tmp").write_bytes(archive)
        (out / "initrd.gz.tmp").replace(initrd)
        stamp.write_text(digest + "\n")
        size = len(archive)
    target = out / "vmlinuz"
    if not target.is_file() or target.read_bytes() != vmlinuz.read_bytes():
        shutil.copyfile(vmlinuz, out / "vmlinuz.tmp")
        (out / "vmlinuz.tmp").replace(target)
    print(f"linux-guest: {initrd} ({size} bytes), {target} ({vmlinuz.name})")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("prepare", help="make .cache/linux-guest once")
    pack = sub.add_parser("initramfs", help="pack the guest into OUT/initrd.gz beside OUT/vmlinuz")
    pack.add_argument("--out", default=str(ROOT / "build/linux-fwupd"))
    args = parser.parse_args()
    return prepare() if args.command == "prepare" else initramfs(Path(args.out))


if __name__ == "__main__":
    sys.exit(main())
