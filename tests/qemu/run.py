#!/usr/bin/env python3
"""End-to-end tests of the signed image inside real UEFI firmware (make test-qemu):
Debian's RELEASE OVMF and a DEBUG OVMF built from the same EDK II tree, which
checks task priorities and reports every ASSERT (any ASSERT fails the run).

    tests/qemu/run.py                      every group (make test-qemu)
    tests/qemu/run.py --only secure-boot   one group (make test-secureboot)
    tests/qemu/run.py --row reference      one row (and the rows it starts from)
    tests/qemu/run.py --list               the rows, without running them

The scenarios are the rows of tests/qemu/scenarios.py. First every group makes
what its rows need (the test images, capsules, keys, configurations: nothing is
built once a boot has started), then the boots run two at a time (--jobs), each
once the boots it depends on have ended, and each row is judged, in table order,
as its boots end. Prints ok/FAIL lines and "qemu tests: N passed, M failed";
exits non-zero on any failure.

Settings: PACKAGE (the package the image was built with), TOUCH_QEMU_JOBS (boots
at a time, 2), TOUCH_QEMU_TIMEOUT (time limit of a boot, seconds),
TOUCH_SB_REFUSED_TIMEOUT (when a boot whose loader the firmware refused is
stopped, seconds, 40), TOUCH_SIGN_KEY (the key the image was signed with).
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True   # no __pycache__ in the tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import scenarios  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", choices=["qemu", "secure-boot", "chain"],
                        help="run this group only")
    parser.add_argument("--row", action="append", metavar="NAME",
                        help="run this row only (and the rows whose stores it starts from); repeatable")
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("TOUCH_QEMU_JOBS", "2")))
    args = parser.parse_args()
    os.chdir(harness.ROOT)

    refused_limit = int(os.environ.get("TOUCH_SB_REFUSED_TIMEOUT", "40"))
    table = scenarios.groups(refused_limit)
    chosen = [g for g in table if not args.only or g in args.only]
    if args.list:
        for group in chosen:
            for row in table[group][2]:
                images = row.image if isinstance(row.image, dict) else {fw: row.image for fw in row.firmwares}
                print(f"{group:12} {row.name:16} {' '.join(f'{fw}:{images[fw]}' for fw in row.firmwares)}"
                      f"{'  x' + str(row.boots) if row.boots > 1 else ''}")
                print(f"{'':12} {row.about}")
        return 0

    package = os.environ.get("PACKAGE") or "packages/reference/reference.pkg"
    report = harness.Report()
    started = time.monotonic()

    # Everything the rows need, before any boot.
    missing = {}
    for group in chosen:
        work = table[group][0]
        shutil.rmtree(work, ignore_errors=True)
        Path(work).mkdir(parents=True)
    for group in chosen:
        report.group = group
        try:
            missing.update(table[group][1](report, package))
        except Exception as error:   # a broken step fails the group's rows, not the run
            report.fail(f"{group}: making what the rows need: {error!r}")
            missing.update({row.image_on(fw): f"{group}: not prepared"
                            for row in table[group][2] for fw in row.firmwares})
    wanted = set(args.row or [])
    for group in reversed(chosen):   # a row needs the row whose store it starts from
        for row in reversed(table[group][2]):
            if row.name in wanted and isinstance(row.store, harness.StoreOf):
                wanted.add(row.store.row)
    rows_by_name, boots, runnable = {}, [], []
    for group in chosen:
        work, _, rows = table[group]
        report.group = group
        for row in rows:
            if wanted and row.name not in wanted:
                continue
            rows_by_name[row.name] = row
            images = {row.image_on(fw) for fw in row.firmwares}
            why = next((missing[i] for i in images if i in missing), None)
            if why:
                report.fail(why)
                continue
            try:
                harness.prepare_row(row, work, package, report)
                boots += harness.make_boots(row, work, rows_by_name, report)
                runnable.append(row)
            except Exception as error:
                report.fail(f"{row.name}: {error!r}")
    prepared = time.monotonic() - started

    # The boots, JOBS at a time; each row judged once its boots have ended.
    pool = harness.Pool(boots, workers=max(1, args.jobs)).start()
    for row in runnable:
        report.group = row.group
        try:
            harness.judge_row(row, report, package)
        except Exception as error:   # e.g. touchfw simulate gave no JSON
            report.fail(f"{row.name}: the harness could not judge it: {error!r}")
    boots_time = time.monotonic() - started - prepared

    if len(chosen) > 1 and "secure-boot" in chosen:
        report.group = "summary"
        passed, failed = report.groups.get("secure-boot", [0, 0])
        report.check(failed == 0 and passed > 0, f"secure boot: all {passed} of its checks passed",
                     f"secure boot: {failed} of its {passed + failed} checks failed")
    print(f"qemu boots: {len(boots)} boots, {sum(b.seconds for b in boots):.0f} s of QEMU time in "
          f"{boots_time:.0f} s ({args.jobs} at a time), after {prepared:.0f} s making what they need")
    title = "secure boot tests" if chosen == ["secure-boot"] else "qemu tests"
    print(f"{title}: {report.passed} passed, {report.failed} failed")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
