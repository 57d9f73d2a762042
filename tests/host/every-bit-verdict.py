#!/usr/bin/env python3
"""Runs `touchfw simulate PACKAGE --campaign=corrupted --every-bit --json
[OPTIONS...]` and judges its JSON: the clean update holds the package, and
no corrupted transfer crashes or hangs a run, makes one report a false
success or leaves a lying record, unless it is a named case (a fault nothing
the controller offers can catch, which the campaign counts apart). Faults not
recovered and corrupted state kept are listed, not judged: where a controller
keeps a write sent into its object table, only a power cycle heals it.

Exits 0 when that holds, 1 otherwise, naming each finding with the command
that replays it.

    every-bit-verdict.py TOUCHFW PACKAGE [OPTIONS...]
"""
import json
import subprocess
import sys

JUDGED = ("crashed", "false_success", "record_lie")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    touchfw, package, options = sys.argv[1], sys.argv[2], sys.argv[3:]
    command = [touchfw, "simulate", package, "--campaign=corrupted", "--every-bit", "--json"] + options
    run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError as error:
        print(f"{' '.join(command)}: no JSON on standard output ({error}); exit status {run.returncode}")
        return 1

    failed = False
    row = report["corrupt_transfer"]
    if not report["every_bit"] or row["injected"] == 0:
        print(f"the campaign flipped no bit: every_bit {report['every_bit']}, {row['injected']} faults injected")
        failed = True
    if report["clean"]["status"] != 0 or not report["clean"]["holds"]:
        print(f"the clean update: status {report['clean']['status']:#x}, holds {report['clean']['holds']}")
        failed = True
    for finding in report["findings"]:
        judged = [flag for flag in JUDGED if finding[flag]]
        if not judged:
            continue
        failed = True
        flip = finding["flip"]
        replay = f"{touchfw} simulate {package} --corrupt-transfer {finding['transfer']}"
        if flip is not None:
            replay += f" --corrupt-bit {flip['byte']}:{flip['bit']}"
        print(f"transfer {finding['transfer']}, flip {flip}: {', '.join(judged)} "
              f"(faulty run {finding['fault_status']:#x}, next run {finding['second_status']:#x}) {finding['reason']}"
              f"{finding['detail']}\n  replay: {replay} --runs 2")
    for name in JUDGED[1:]:
        count = row[{"false_success": "false_successes", "record_lie": "record_lies"}[name]]
        listed = sum(1 for f in report["findings"] if f[name])
        if count != listed:
            print(f"{name}: the row counts {count}, the findings list {listed}")
            failed = True

    print(f"{row['injected']} corrupted transfers, {row['named_cases']} named cases, {row['not_recovered']} not recovered, "
          f"{row['corrupted_state_kept']} corrupted state kept: {'FAILS' if failed else 'no crash, false success or record lie'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
