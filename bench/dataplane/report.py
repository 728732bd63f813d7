#!/usr/bin/env python3
"""The data-plane benchmark's report: reads what bench/dataplane/run.sh left in
its results folder and prints, for every path, the round-trip times and TCP
throughput, what each tunnel adds over the direct path, and whether our data
plane meets its goals against the better of the two peers:

  added median RTT <= 1/3 of the better peer's added median
  added p99 RTT    <  0.5 ms
  TCP throughput   >= 2 x the better peer's

    report.py RESULTS_DIR [--json] [--check]

Files per path P (direct, ours, openvpn, wireguard), one per repetition N:
  P.N.ping        ping's output, one "time=X ms" per answered echo
  P.N.iperf.json  iperf3 -J output of the TCP run
  P.failed        why the path could not be measured (the path is then n/a)
--json prints the figures as JSON instead of the table; --check ends with 1
when a goal is missed or cannot be judged.
"""
import glob
import json
import math
import os
import re
import sys

PATHS = ["direct", "ours", "openvpn", "wireguard"]
PEERS = ["openvpn", "wireguard"]
LABELS = {"direct": "direct veth", "ours": "dizizadoruz", "openvpn": "OpenVPN",
          "wireguard": "wireguard-go"}
P99_LIMIT_MS = 0.5
TIME_RE = re.compile(r"\btime=([0-9.]+) ms")


def median(values):
    s = sorted(values)
    n = len(s)
    if n == 0:
        return None
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def percentile(values, p):
    """Nearest rank: the smallest value with at least p % of them at or below it."""
    s = sorted(values)
    if not s:
        return None
    rank = max(1, math.ceil(p / 100 * len(s)))
    return s[rank - 1]


def read_rtts(text):
    return [float(m.group(1)) for m in TIME_RE.finditer(text)]


def read_throughput(text):
    """Bits per second the receiver counted, from iperf3's JSON; None when absent."""
    try:
        end = json.loads(text)["end"]
        return float(end["sum_received"]["bits_per_second"])
    except (ValueError, KeyError, TypeError):
        return None


def load(folder):
    paths = {}
    for name in PATHS:
        entry = {"failed": None, "rtts": [], "sent": 0, "throughputs": []}
        failed = os.path.join(folder, name + ".failed")
        if os.path.exists(failed):
            with open(failed, errors="replace") as f:
                entry["failed"] = f.read().strip() or "failed"
        for p in sorted(glob.glob(os.path.join(folder, name + ".*.ping"))):
            with open(p, errors="replace") as f:
                text = f.read()
            entry["rtts"] += read_rtts(text)
            m = re.search(r"(\d+) packets transmitted", text)
            entry["sent"] += int(m.group(1)) if m else 0
        for p in sorted(glob.glob(os.path.join(folder, name + ".*.iperf.json"))):
            with open(p, errors="replace") as f:
                bps = read_throughput(f.read())
            if bps is not None:
                entry["throughputs"].append(bps)
        paths[name] = entry
    return paths


def figures(paths):
    """Per path: median, p99, loss, throughput; then what each adds over direct."""
    out = {}
    for name, e in paths.items():
        measured = not e["failed"] and (e["rtts"] or e["throughputs"])
        out[name] = {
            "measured": bool(measured),
            "failed": e["failed"] or (None if measured else "no results"),
            "median_ms": median(e["rtts"]),
            "p99_ms": percentile(e["rtts"], 99),
            "answered": len(e["rtts"]),
            "sent": e["sent"],
            "mbps": (median(e["throughputs"]) / 1e6) if e["throughputs"] else None,
        }
    direct = out.get("direct", {})
    for name, f in out.items():
        for k in ("median", "p99"):
            a, b = f[k + "_ms"], direct.get(k + "_ms")
            f["added_" + k + "_ms"] = (a - b) if a is not None and b is not None else None
    return out


def judge(fig):
    """The goals for "ours" against the better peer: a dict of goal -> verdict."""
    ours = fig.get("ours", {})
    peers = [fig[p] for p in PEERS if p in fig]
    lat = [p for p in peers if p.get("added_median_ms") is not None]
    thr = [p for p in peers if p.get("mbps") is not None]
    best_lat = min((p["added_median_ms"] for p in lat), default=None)
    best_thr = max((p["mbps"] for p in thr), default=None)
    goals = {}

    om = ours.get("added_median_ms")
    if om is None or best_lat is None:
        goals["median"] = {"holds": None, "ratio": None, "peer": best_lat, "ours": om}
    else:
        # ours <= peer / 3, written without a division (the peer may add ~0).
        ratio = om / best_lat if best_lat > 0 else None
        goals["median"] = {"holds": 3 * om <= best_lat, "ratio": ratio, "peer": best_lat,
                           "ours": om}

    op = ours.get("added_p99_ms")
    goals["p99"] = {"holds": None if op is None else op < P99_LIMIT_MS, "ours": op,
                    "limit": P99_LIMIT_MS}

    ot = ours.get("mbps")
    if ot is None or best_thr is None:
        goals["throughput"] = {"holds": None, "ratio": None, "peer": best_thr, "ours": ot}
    else:
        ratio = ot / best_thr if best_thr > 0 else None
        goals["throughput"] = {"holds": ot >= 2 * best_thr, "ratio": ratio, "peer": best_thr,
                               "ours": ot}
    return goals


def fmt(v, pattern="{:.3f}"):
    return "n/a" if v is None else pattern.format(v)


def verdict(h):
    return "n/a" if h is None else ("MET" if h else "MISSED")


def table(fig, goals):
    lines = []
    head = "{:<14} {:>10} {:>10} {:>12} {:>12} {:>11} {:>9}".format(
        "path", "median ms", "p99 ms", "+median ms", "+p99 ms", "TCP Mbit/s", "answered")
    lines += [head, "-" * len(head)]
    for name in PATHS:
        f = fig.get(name)
        if f is None:
            continue
        if not f["measured"]:
            lines.append("{:<14} not measured: {}".format(LABELS[name], f["failed"]))
            continue
        lines.append("{:<14} {:>10} {:>10} {:>12} {:>12} {:>11} {:>9}".format(
            LABELS[name], fmt(f["median_ms"]), fmt(f["p99_ms"]),
            fmt(f["added_median_ms"]) if name != "direct" else "-",
            fmt(f["added_p99_ms"]) if name != "direct" else "-",
            fmt(f["mbps"], "{:.0f}"), "{}/{}".format(f["answered"], f["sent"])))
    g = goals
    lines += ["",
              "added median: ours {} ms, better peer {} ms, ratio {} (goal <= 0.333): {}".format(
                  fmt(g["median"]["ours"]), fmt(g["median"]["peer"]),
                  fmt(g["median"]["ratio"]), verdict(g["median"]["holds"])),
              "added p99:    ours {} ms (goal < {} ms): {}".format(
                  fmt(g["p99"]["ours"]), P99_LIMIT_MS, verdict(g["p99"]["holds"])),
              "throughput:   ours {} Mbit/s, better peer {} Mbit/s, ratio {} (goal >= 2): {}".format(
                  fmt(g["throughput"]["ours"], "{:.0f}"), fmt(g["throughput"]["peer"], "{:.0f}"),
                  fmt(g["throughput"]["ratio"], "{:.2f}"), verdict(g["throughput"]["holds"]))]
    return "\n".join(lines)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1 or not os.path.isdir(args[0]):
        sys.stderr.write(__doc__)
        return 2
    fig = figures(load(args[0]))
    goals = judge(fig)
    if "--json" in argv:
        print(json.dumps({"paths": fig, "goals": goals}, indent=1, sort_keys=True))
    else:
        print(table(fig, goals))
    if "--check" in argv and not all(g["holds"] for g in goals.values()):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
