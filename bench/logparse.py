"""Log parsing: general_parser against a plain Python loop applying the same filters with re.

Logs: a SAT log whose model of 10^6 literals is spread over many "v" lines, and a MaxSAT
log of 10^5 "o" lines in each stamp mode (plain, "kelvane", "runsolver"). Prints the time
of each reader, their ratio and the peak Python heap of each (tracemalloc); the o-log is
also read at four times its size to show that memory stays flat as the log grows.

    python bench/logparse.py          # default sizes
    python bench/logparse.py --full   # 10^7 literals, 10^6 "o" lines
"""

import argparse
import gc
import os
import re
import resource
import shutil
import tempfile
import time
import tracemalloc

from kelvane.internalutils import general_parser
from kelvane.running import ParsingInfo

RUNSOLVER = re.compile(r"^(\d+\.\d+)/(\d+\.\d+)\s*(.*)$")


def write_model_log(path, literals, per_line=20):
    with open(path, "w") as out:
        out.write("c generated\ns SATISFIABLE\n")
        line = []
        for var in range(1, literals + 1):
            line.append(str(var if var % 3 else -var))
            if len(line) == per_line:
                out.write("v " + " ".join(line) + "\n")
                line = []
        out.write("v " + " ".join(line + ["0"]) + "\n")


def write_cost_log(path, count, mode):
    with open(path, "w") as out:
        if mode == "kelvane":
            out.write("header of the job\n")
        for i in range(count):
            text = f"o {count - i}\n" if i % 10 else f"c round {i}\n"
            if mode == "kelvane":
                out.write(f"OUT/{i * 3} {text}")
            elif mode == "runsolver":
                out.write(f"{i * 0.001:.3f}/{i * 0.0012:.3f}\t{text}")
            else:
                out.write(text)
        end = "s OPTIMUM FOUND\nv 1 -2 3 0\n"
        if mode == "kelvane":
            out.write("".join(f"OUT/{count * 3} {line}\n" for line in end.splitlines()) + "end of the job\n")
        elif mode == "runsolver":
            out.write("".join(f"9.000/9.500\t{line}\n" for line in end.splitlines()))
        else:
            out.write(end)


def python_reader(path, mode, with_cost):
    """The same filters as the templates, read the straightforward way."""
    sat = re.compile(r"^s\s+([A-Za-z]+)")
    cost = re.compile(r"^o\s+(\d+)")
    values = {"sat": None, "model": None}
    if with_cost:
        values["cost"] = None
    carry = None
    with open(path, errors="replace") as lines:
        for line in lines:
            cpu = wall = None
            if mode == "kelvane":
                if not line.startswith("OUT/"):
                    continue
                parts = line.split(" ", 1)
                if len(parts) != 2:
                    continue
                stamp = parts[0].split("/")
                if len(stamp) != 2:
                    continue
                try:
                    wall = int(stamp[1]) / 1000
                except ValueError:
                    continue
                line = parts[1]
            elif mode == "runsolver":
                found = RUNSOLVER.match(line)
                if found is None:
                    continue
                cpu, wall, line = float(found.group(1)), float(found.group(2)), found.group(3)
            found = sat.search(line)
            if found:
                values["sat"] = found.group(1)
                if cpu is not None:
                    values["cpu_time_sat"] = cpu
                if wall is not None:
                    values["wall_time_sat"] = wall
            if with_cost:
                found = cost.search(line)
                if found:
                    values["cost"] = int(found.group(1))
                    if cpu is not None:
                        values["cpu_time_cost"] = cpu
                    if wall is not None:
                        values["wall_time_cost"] = wall
            if line.startswith("v "):
                model = carry if carry is not None else []
                for piece in line[2:].split():
                    literal = int(piece)
                    if literal == 0:
                        carry = None
                        break
                    model.append(literal)
                else:
                    carry = model
                values["model"] = model
                if cpu is not None:
                    values["cpu_time_model"] = cpu
                if wall is not None:
                    values["wall_time_model"] = wall
    return values


def native_reader(path, mode, with_cost):
    info = ParsingInfo.from_template("maxsat" if with_cost else "sat", "standard")
    return general_parser(path, info, mode)


def timed(reader, *args):
    gc.collect()
    start = time.perf_counter()
    reader(*args)
    return time.perf_counter() - start


def peak_heap(reader, *args):
    gc.collect()
    tracemalloc.start()
    result = reader(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak, result


def compare(label, path, mode, with_cost, repeat=5, goal=None):
    # Interleaved runs, best of each: the machine's load hits both readers alike.
    peer_time = our_time = float("inf")
    for _ in range(repeat):
        peer_time = min(peer_time, timed(python_reader, path, mode, with_cost))
        our_time = min(our_time, timed(native_reader, path, mode, with_cost))
    peer_peak, peer_values = peak_heap(python_reader, path, mode, with_cost)
    our_peak, our_values = peak_heap(native_reader, path, mode, with_cost)
    assert our_values == peer_values, f"{label}: readers disagree"
    size = os.path.getsize(path) / 2**20
    ratio = peer_time / our_time
    mark = "" if goal is None else ("  ok" if ratio >= goal else f"  below goal {goal}x")
    print(f"{label:<34} {size:7.1f} MiB  python {peer_time:7.3f} s  general_parser {our_time:7.3f} s  "
          f"ratio {ratio:5.1f}x  peak heap python {peer_peak / 2**20:7.2f} MiB, "
          f"general_parser {our_peak / 2**20:7.2f} MiB{mark}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="ten times the default sizes")
    args = parser.parse_args()
    literals = 10**7 if args.full else 10**6
    costs = 10**6 if args.full else 10**5

    scratch = tempfile.mkdtemp()
    try:
        model_log = os.path.join(scratch, "model.log")
        write_model_log(model_log, literals)
        compare(f"model of {literals} literals, plain", model_log, None, False)
        for mode in (None, "kelvane", "runsolver"):
            for count in (costs, 4 * costs):
                log = os.path.join(scratch, f"cost-{mode}-{count}.log")
                write_cost_log(log, count, mode)
                compare(f"{count} o lines, {mode or 'plain'}", log, mode, True, goal=3 if mode is None else None)
                os.remove(log)
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"process peak RSS {rss:.0f} MiB (the reader's own read buffer is 1 MiB)")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
