#!/usr/bin/env python3
"""The bus as a logic analyser sees it, judged by sigrok's own I2C decoder.

  bus-capture-test.py roundtrip TOUCHFW PACKAGE [SIMULATE OPTIONS...]
    touchfw simulate writes the run's --trace and --vcd; sigrok-cli decodes
    the VCD; every transfer of the trace on the VCD's bus (and window) must
    come out of the decoder as it went: address, direction, bytes and each
    acknowledgement. A failed transfer is its address unacknowledged.

  bus-capture-test.py compare TOUCHFW PACKAGE
    touchfw compare on captures of runs: a clean run agrees (exit 0); a run
    with a fault parts (exit 1) at the transfer the fault hit, named with its
    number in the run and its step; an unusable capture is one line naming
    the file (exit 2).

The decoder's output is read here on its own, not by touchfw's reader, and
what each transfer puts on the wire is worked out here from the trace alone.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

ANNOTATION = re.compile(r"^(\d+)-(\d+) i2c-\d+: (.*)$")


def decode(vcd):
    """sigrok-cli's I2C decoder on the file: a list of transfers, each a list
    of segments [address, 'R'|'W', address acked, [(byte, acked)...]]."""
    out = subprocess.run(["sigrok-cli", "-i", vcd, "-P", "i2c:scl=scl:sda=sda", "-A", "i2c=addr-data",
                          "--protocol-decoder-samplenum"], check=True, capture_output=True, text=True).stdout
    transfers, current, expect_address_ack = [], None, False
    for line in out.splitlines():
        m = ANNOTATION.match(line)
        if not m:
            continue
        what = m.group(3)
        if what == "Start":
            current = []
        elif current is None:
            continue
        elif what == "Stop":
            transfers.append(current)
            current = None
        elif what.startswith("Address "):
            direction = "R" if what.startswith("Address read") else "W"
            current.append([int(what.split(": ")[1], 16), direction, None, []])
            expect_address_ack = True
        elif what.startswith("Data "):
            current[-1][3].append([int(what.split(": ")[1], 16), None])
        elif what in ("ACK", "NACK"):
            if expect_address_ack:
                current[-1][2] = what == "ACK"
                expect_address_ack = False
            else:
                current[-1][3][-1][1] = what == "ACK"
    return transfers


def expected(entry):
    """What a trace line must look like once decoded."""
    address, data = entry["addr"], bytes.fromhex(entry["data"])
    if entry["status"] != 0:
        return [[address, "R" if entry["op"] == "i2c_read" else "W", False, []]]
    if entry["op"] == "i2c_write":
        return [[address, "W", True, [[b, True] for b in data]]]
    if entry["op"] == "i2c_read":
        return [[address, "R", True, [[b, i + 1 < len(data)] for i, b in enumerate(data)]]]
    assert entry["op"] == "smbus_read_block", entry
    block = bytes([len(data)]) + data
    return [[address, "W", True, [[0, True]]],
            [address, "R", True, [[b, i + 1 < len(block)] for i, b in enumerate(block)]]]


def window_of(options):
    """The transfer numbers --vcd-window keeps (by number only, here)."""
    if "--vcd-window" not in options:
        return 1, None
    first, last = options[options.index("--vcd-window") + 1].split(":")
    return int(first or 1), int(last) if last else None


def roundtrip(touchfw, package, options):
    with tempfile.TemporaryDirectory() as tmp:
        trace, vcd = os.path.join(tmp, "bus.jsonl"), os.path.join(tmp, "bus.vcd")
        run = subprocess.run([touchfw, "simulate", package, "--trace", trace, "--vcd", vcd, "--quiet"] + options,
                             capture_output=True, text=True)
        assert run.returncode in (0, 1), run.stderr
        with open(vcd) as f:
            bus = int(re.search(r"\$scope module bus(\d+) \$end", f.read(4096)).group(1))
        first, last = window_of(options)
        want = []
        with open(trace) as f:
            for number, line in enumerate(f, 1):
                entry = json.loads(line)
                if entry["bus"] == bus and number >= first and (last is None or number <= last):
                    want.append((number, expected(entry)))
        got = decode(vcd)
        assert want, "the window holds no transfer"
        for index, (number, wire) in enumerate(want):
            assert index < len(got), f"the decoder ends after {len(got)} transfers; transfer {number} of the trace is missing"
            assert got[index] == wire, f"transfer {number} of the trace:\n  trace:   {wire}\n  decoded: {got[index]}"
        assert len(got) == len(want), f"the decoder finds {len(got)} transfers, the trace has {len(want)}"
        print(f"{len(want)} transfers decoded as the trace has them")


def compare(touchfw, package):
    with tempfile.TemporaryDirectory() as tmp:
        def capture(*fault):
            vcd = os.path.join(tmp, "run.vcd")
            subprocess.run([touchfw, "simulate", package, "--vcd", vcd, "--quiet"] + list(fault), check=False,
                           capture_output=True)
            return vcd

        def judge(vcd):
            r = subprocess.run([touchfw, "compare", vcd, package], capture_output=True, text=True)
            return r.returncode, r.stdout + r.stderr

        code, out = judge(capture())
        assert code == 0 and "agree" in out, out

        # The clean run's trace: which transfer each fault hits, and its step.
        trace = os.path.join(tmp, "clean.jsonl")
        subprocess.run([touchfw, "simulate", package, "--trace", trace, "--quiet"], check=False, capture_output=True)
        entries = [json.loads(line) for line in open(trace)]
        controller_bus = entries[-1]["bus"]
        frame_writes = [n for n, e in enumerate(entries, 1) if e["addr"] == 0x26 and e["op"] == "i2c_write" and e["len"] > 2]
        reads = [n for n, e in enumerate(entries, 1) if e["bus"] == controller_bus and e["op"] == "i2c_read"]
        cases = [
            # (fault, the transfer it hits, the step compare must name, what the bus carried)
            (["--fail-transfer", str(reads[len(reads) // 2])], reads[len(reads) // 2], None, "NACK"),
            (["--corrupt-transfer", str(reads[3])], reads[3], None, "R 4A:"),
        ]
        if frame_writes:
            # A firmware frame changed on the way: the bootloader rejects it.
            cases.append((["--corrupt-transfer", str(frame_writes[2])], frame_writes[2], "UpdateFirmware, frame 3", "W 26:"))
            cases.append((["--fail-transfer", str(frame_writes[1])], frame_writes[1], "UpdateFirmware, frame 2", "W 26 NACK"))
        for fault, number, step, carried in cases:
            code, out = judge(capture(*fault))
            assert code == 1, f"{fault}: exit {code}\n{out}"
            assert f"transfer {number} of the run" in out, f"{fault}: transfer {number} not named\n{out}"
            assert re.search(r"^  step: +\S", out, re.M), f"{fault}: no step named\n{out}"
            if step:
                assert f"step:     {step}" in out, f"{fault}: step {step} not named\n{out}"
            assert re.search(r"^  carried:  .*" + re.escape(carried), out, re.M), f"{fault}: carried not {carried}\n{out}"

        # The first transfers alone: they part where the capture ends, unless
        # the capture is said to be the first part only.
        first = os.path.join(tmp, "first.vcd")
        subprocess.run([touchfw, "simulate", package, "--vcd", first, "--vcd-window", "1:60", "--quiet"], check=False, capture_output=True)
        code, out = judge(first)
        assert code == 1 and "the capture ends before it" in out, out
        r = subprocess.run([touchfw, "compare", first, package, "--partial"], capture_output=True, text=True)
        assert r.returncode == 0 and "agree as far as the capture goes" in r.stdout, r.stdout

        # The clean capture with its change line the other way round: it parts
        # before the first transfer, on the line.
        inverted = os.path.join(tmp, "inverted.vcd")
        swap = {"0#\n": "1#\n", "1#\n": "0#\n"}
        with open(capture()) as src, open(inverted, "w") as dst:
            for line in src:
                dst.write(swap.get(line, line))
        code, out = judge(inverted)
        assert code == 1 and "the change line is low at the first transfer" in out, out

        # Unusable captures: one line naming the file, exit 2.
        empty = os.path.join(tmp, "empty.vcd")
        open(empty, "w").close()
        idle = os.path.join(tmp, "idle.vcd")
        with open(idle, "w") as f:
            f.write("$timescale 100 ns $end\n$scope module bus $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n"
                    "$upscope $end\n$enddefinitions $end\n#0\n1!\n1\"\n#1000\n")
        for bad in (empty, idle, os.path.join(tmp, "missing.vcd")):
            code, out = judge(bad)
            lines = out.strip().splitlines()
            assert code == 2 and len(lines) == 1 and bad in lines[0], f"{bad}: exit {code}\n{out}"
        r = subprocess.run([touchfw, "compare", capture(), package, "--scl", "D0"], capture_output=True, text=True)
        assert r.returncode == 2 and "D0" in r.stderr and len(r.stderr.strip().splitlines()) == 1, r.stderr
        print(f"clean run agrees; {len(cases)} faults named; unusable captures refused")


if __name__ == "__main__":
    mode, touchfw, package, *rest = sys.argv[1:]
    if mode == "roundtrip":
        roundtrip(touchfw, package, rest)
    else:
        compare(touchfw, package)
