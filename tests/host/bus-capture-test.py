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
    number in the run and its step; a capture with a transfer left out or
    carried twice parts there, names it missing or extra, and lines up past
    it; an unusable capture, or one sampled too slowly for the bus, is one
    line naming the file (exit 2).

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


def edit_transfer(src, dst, number, duplicate):
    """Copies the VCD src to dst with its transfer `number` (from 1, as the
    file carries them: a start while SCL is high to the stop) left out, or
    with a copy of it right after it (everything later moved on by the copy's
    time). Between transfers both wires are high, so what is left out leaves
    an idle bus."""
    with open(src) as f:
        text = f.read()
    head, body = text.split("$enddefinitions $end\n", 1)
    codes = dict((name, code) for code, name in re.findall(r"\$var wire 1 (\S+) (\S+) \$end", head))
    scl, sda = codes["scl"], codes["sda"]
    # The body as [tick, [changes]]; $dumpvars' changes belong to the first tick.
    events, level, inside, count, span = [], {scl: "1", sda: "1"}, False, 0, None
    for line in body.splitlines():
        if line.startswith("#"):
            events.append([int(line[1:]), []])
        elif line and line[0] in "01" and events:
            events[-1][1].append(line)
            code, value = line[1:], line[0]
            if code == sda and level[scl] == "1" and value != level[sda]:
                if value == "0" and not inside:
                    inside, count = True, count + 1
                    if count == number:
                        span = [events[-1][0], None]
                elif value == "1" and inside:
                    inside = False
                    if count == number:
                        span[1] = events[-1][0]
            level[code] = value
        elif events:
            events[-1][1].append(line)
    assert span and span[1] is not None, f"{src} has no transfer {number}"
    first, last = span
    wire = lambda line: line[:1] in ("0", "1") and line[1:] in (scl, sda)
    # The copy starts as long after the transfer's stop as the transfer takes,
    # and what follows moves on by as much again.
    shift = 2 * (last - first) if duplicate else 0
    out = []
    for t, changes in events:
        if first <= t <= last and not duplicate:
            changes = [c for c in changes if not wire(c)]
        out.append([t + shift if t > last else t, changes])
    if duplicate:
        out += [[t + shift, [c for c in changes if wire(c)]] for t, changes in events if first <= t <= last]
    out.sort(key=lambda e: e[0])
    with open(dst, "w") as f:
        f.write(head + "$enddefinitions $end\n")
        for t, changes in out:
            f.write(f"#{t}\n" + "".join(c + "\n" for c in changes))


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

        # The first transfers sampled more slowly (sigrok keeps every Nth
        # sample): below 4 samples a bit the capture is refused before its
        # bytes are compared, in one line naming the rate; at 4 or more it
        # agrees as far as it goes.
        with open(first) as f:
            head = f.read(4096)
        tick_ns = {"1 ns": 1, "10 ns": 10, "100 ns": 100, "1 us": 1000}[re.search(r"\$timescale (.+?) \$end", head).group(1)]
        bus_hz = int(re.search(r"at (\d+) Hz", head).group(1))
        for factor in (10, 7, 6):
            slow = os.path.join(tmp, f"first-{factor}.sr")
            subprocess.run(["sigrok-cli", "-i", first, "-I", f"vcd:downsample={factor}", "-o", slow], check=True, capture_output=True)
            rate = 1e9 / tick_ns / factor
            r = subprocess.run([touchfw, "compare", slow, package, "--partial"], capture_output=True, text=True)
            if rate / bus_hz < 4:
                lines = r.stderr.strip().splitlines()
                assert r.returncode == 2 and len(lines) == 1 and slow in lines[0] and r.stdout == "", f"downsample={factor}: {r}"
                assert f"sampled at {rate:.0f} Hz, {rate / bus_hz:.3g} samples a bit of the {bus_hz} Hz bus" in lines[0], lines[0]
            else:
                assert r.returncode == 0 and "agree as far as the capture goes" in r.stdout, f"downsample={factor}: {r}"

        # The clean capture with one transfer left out, and with one carried
        # twice: compare names the transfer missing or extra, and lines the
        # rest up past it. The transfer is one unlike those beside it, so
        # that the place is not in doubt.
        clean = os.path.join(tmp, "clean.vcd")
        os.replace(capture(), clean)
        on_bus = [(n, expected(e)) for n, e in enumerate(entries, 1) if e["bus"] == controller_bus]
        total = len(on_bus)
        at = min((i for i in range(1, total - 1) if on_bus[i - 1][1] != on_bus[i][1] != on_bus[i + 1][1]),
                 key=lambda i: abs(i - total // 2)) + 1
        missing, extra = os.path.join(tmp, "transfer-left-out.vcd"), os.path.join(tmp, "transfer-twice.vcd")
        edit_transfer(clean, missing, at, duplicate=False)
        edit_transfer(clean, extra, at, duplicate=True)
        for vcd, named, rest in (
            (missing, f"part at transfer {at} of the capture: the model's transfer {at} (",
             f"past the missing transfer, the rest line up: the capture's transfers {at} to {total - 1} are the model's {at + 1} to {total}"),
            (extra, f"part at transfer {at + 1} of the capture: the capture carries an extra transfer after transfer {at} (",
             f"past the extra transfer, the rest line up: the capture's transfers {at + 2} to {total + 1} are the model's {at + 1} to {total}"),
        ):
            code, out = judge(vcd)
            assert code == 1 and named in out and rest in out, f"{vcd}: transfer {at}\n{out}"
            if vcd == missing:
                assert "is missing from the capture" in out and f"transfer {on_bus[at - 1][0]} of the run" in out, out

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
        print(f"clean run agrees; {len(cases)} faults named; transfer {at} missing and extra named; slow and unusable captures refused")


if __name__ == "__main__":
    mode, touchfw, package, *rest = sys.argv[1:]
    if mode == "roundtrip":
        roundtrip(touchfw, package, rest)
    else:
        compare(touchfw, package)
