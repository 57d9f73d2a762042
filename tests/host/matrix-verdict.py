#!/usr/bin/env python3
"""Runs `touchfw simulate PACKAGE --matrix --json [OPTIONS...]` (or, when
the options hold --random, the random draw `touchfw simulate PACKAGE --json
--random N ...`) and judges its JSON by the matrix's rule, apart from the
tool's own verdict:

  every controller expected to be allowed: a clean update that ends with
  status 0 and holds the package, no crash, false success or record lie for
  any kind of fault, and faults not recovered or corrupted state kept only
  where the controller names a reason; every contract gap: no crash; every
  drawn controller whose package fills bytes the controller owns (which no
  update can make it hold): no crash, and no false success or record lie,
  its clean update's included.

Exits 0 when the rule holds, the tool's own verdict ("passes", per
controller and in all) agrees with it and the tool's exit status says the
same; 1 otherwise, naming each controller that breaks the rule and why.

    matrix-verdict.py TOUCHFW PACKAGE [OPTIONS...]
"""
import json
import subprocess
import sys

KINDS = ("fail_transfer", "power_cut", "corrupt_transfer")
# Each count the rule looks at, and the flag of a finding it counts.
COUNTS = {"false_successes": "false_success", "record_lies": "record_lie"}


def breaks(variant):
    """What of the rule the variant breaks, in words; empty when nothing."""
    clean = variant["clean"]
    campaign = variant["campaign"]
    found = []
    crashes = (1 if clean["crashed"] else 0) + (sum(campaign[k]["crashed"] for k in KINDS) if campaign else 0)
    if crashes:
        found.append(f"{crashes} crashed or hung")
    if variant["expected"] == "contract gap":
        return found
    if variant["expected"] == "package fills owned bytes":
        if not clean["crashed"] and clean["status"] == 0 and not clean["holds"]:
            found.append(f"clean update: a false success ({clean['difference']})")
        if campaign is None:
            found.append("no campaign")
            return found
        for kind in KINDS:
            for count, flag in COUNTS.items():
                if campaign[kind][count]:
                    transfers = [f["transfer"] for f in campaign["findings"] if f["fault"] == kind and f[flag]]
                    found.append(f"{kind}: {campaign[kind][count]} {count.replace('_', ' ')} (transfers {transfers[:10]})")
        return found
    if variant["expected"] != "allowed":
        found.append(f"expected {variant['expected']!r}: no rule for it")
        return found
    if clean["crashed"] or clean["status"] != 0 or not clean["holds"]:
        found.append(f"clean update {clean['status_name']}, holds {clean['holds']}: {clean['difference']}")
    if campaign is None:
        found.append("no campaign")
        return found
    if not variant.get("explained"):
        for kind in KINDS:
            for count, flag in (("not_recovered", "not_recovered"), ("corrupted_state_kept", "corrupted_state_kept")):
                if campaign[kind][count]:
                    transfers = [f["transfer"] for f in campaign["findings"] if f["fault"] == kind and f[flag]]
                    found.append(f"{kind}: {campaign[kind][count]} {count.replace('_', ' ')} with no reason on file "
                                 f"(transfers {transfers[:10]})")
    for kind in KINDS:
        for count, flag in COUNTS.items():
            if campaign[kind][count]:
                transfers = [f["transfer"] for f in campaign["findings"] if f["fault"] == kind and f[flag]]
                found.append(f"{kind}: {campaign[kind][count]} {count.replace('_', ' ')} (transfers {transfers[:10]})")
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    options = sys.argv[3:]
    drawn = "--random" in options
    command = [sys.argv[1], "simulate", sys.argv[2]] + ([] if drawn else ["--matrix"]) + ["--json"] + options
    run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError as error:
        print(f"{' '.join(command)}: no JSON on standard output ({error}); exit status {run.returncode}")
        return 1

    variants = report["controllers"] if drawn else report["variants"]
    failed = False
    for variant in variants:
        found = breaks(variant)
        if found:
            failed = True
            print(f"{variant['name']} ({variant['expected']}): " + "; ".join(found))
        if variant["passes"] != (not found):
            failed = True
            print(f"{variant['name']}: the tool says passes={variant['passes']}, the rule says {not found}")

    rule = all(not breaks(v) for v in variants)
    if report["passes"] != rule or (run.returncode == 0) != rule or run.returncode not in (0, 1):
        failed = True
        print(f"the tool says passes={report['passes']} with exit status {run.returncode}; the rule says {rule}")

    gaps = sum(1 for v in variants if v["expected"] == "contract gap")
    owned = sum(1 for v in variants if v["expected"] == "package fills owned bytes")
    faulted = (f"{report['sample']} faults of each kind a controller, seed {report['seed']}" if drawn
               else f"one transfer in {report['sample']} faulted")
    if drawn:
        for variant in variants:
            if breaks(variant):
                for line in variant.get("rerun") or []:
                    print(f"  {variant['name']}: rerun: {line}")
    apart = f"{gaps} contract gaps" + (f", {owned} filling owned bytes" if drawn else "")
    print(f"{len(variants)} controllers ({apart}), {faulted}: "
          + ("the rule holds" if not failed else "the rule does NOT hold"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
