"""How bench/run.py reports its figures: medians against the floor, the limits and targets, PASS or MISS."""

import os
import platform
import statistics
import subprocess
from pathlib import Path

from measure import KiB, SIZES

FIRST_PAINT_RATIO = 1.05
# After boot the libraries come from the disk, for the floor as for the program; the helper's
# libraries are a read that no program that fetches avoids, so the floor's paint plus that read
# is the limit, and the program may add this much to it.
COLD_SLACK_MS = 10.0
# Long titles take the window's own time to lay out and paint, beyond the floor's.
TITLE_PAINT_RATIO = 1.15
# Far away, the limit is the later of the floor's first paint and the fetch as a whole process
# (curl's, from its start to its exit): the window may add this much to it, no more.
FETCH_SLACK_MS = 10.0
PEAK_ALLOWANCE_MIB = 4.0
IDLE_WAKEUPS = 3.0
IDLE_CPU_PERCENT = 0.1
CLOSE_MS = 50.0
# Growth may exceed the floor's by the same 15 %, plus what one run's noise amounts to.
GROWTH_RATIO = 1.15
GROWTH_SLACK = {"first_paint_ms": 2.0, "peak_mib": 0.25}


def median(samples, key):
    return statistics.median(sample[key] for sample in samples)


def spread(samples, key):
    values = sorted(sample[key] for sample in samples)
    return values[0], values[-1]


def machine():
    def first(command):
        try:
            return subprocess.run(command, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "?"
    cpu = "?"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "qt": first(["dpkg-query", "-W", "-f=${Version}", "libqt6widgets6"]),
        "libcurl": first(["dpkg-query", "-W", "-f=${Version}", "libcurl4"]),
        "curl": first(["dpkg-query", "-W", "-f=${Version}", "curl"]),
        "openssl": first(["openssl", "version"]),
        "xvfb": first(["dpkg-query", "-W", "-f=${Version}", "xvfb"]),
        "memory": first(["sh", "-c", "free -h | awk '/Mem:/ {print $2}'"]),
    }


def verdict(ok):
    return "-" if ok is None else "PASS" if ok else "MISS"


def markdown(header, rows):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(header)) + " |",
             "|" + "|".join("-" * (width + 2) for width in widths) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)) + " |")
    return "\n".join(lines)


def pairedMedian(first, second, firstKey, secondKey):
    """Median of the differences of runs taken side by side, steadier than medians' difference."""
    return statistics.median(a[firstKey] - b[secondKey] for a, b in zip(first, second))


def table(results, options):
    rows = []

    def add(name, program, floor, ratio, target, ok, unit):
        rows.append((name, f"{program:.{unit}f}", "" if floor is None else f"{floor:.{unit}f}",
                     ratio, target, verdict(ok)))

    typical = results["typical"]
    paint = median(typical["program"], "first_paint_ms"), median(typical["floor"], "first_paint_ms")
    add("first paint (ms)", *paint, f"{paint[0] / paint[1]:.2f}x", f"<= {FIRST_PAINT_RATIO}x floor",
        paint[0] <= FIRST_PAINT_RATIO * paint[1], 1)
    cold = results.get("cold")
    if cold:
        paint = median(cold["program"], "first_paint_ms"), median(cold["floor"], "first_paint_ms")
        add("first paint, cold page cache (ms)", *paint, f"{paint[0] / paint[1]:.2f}x", "(reported)", None, 1)
        if "helper, cold" in cold:
            read = pairedMedian(cold["helper, cold"], cold["helper, warm"], "helper_ms", "helper_ms")
            add("fetch helper's cold read: alone, refused at once, cold - warm (ms)", read, None, "", "(reported)",
                None, 1)
            limit = paint[1] + read
            add("first paint, cold, against floor + helper's cold read (ms)", paint[0], limit,
                f"{paint[0] - limit:+.1f} ms", f"<= + {COLD_SLACK_MS:g} ms", paint[0] <= limit + COLD_SLACK_MS, 1)
    peak = median(typical["program"], "peak_mib"), median(typical["floor"], "peak_mib")
    add("peak RSS, window's process (MiB)", *peak, f"+{peak[0] - peak[1]:.2f} MiB",
        f"<= floor + {PEAK_ALLOWANCE_MIB:g} MiB", peak[0] <= peak[1] + PEAK_ALLOWANCE_MIB, 2)
    if results["has_helper"]:
        add("peak RSS, fetch helper (MiB)", median(typical["program"], "helper_peak_mib"), None, "", "(reported)",
            None, 2)
        both = median(typical["program"], "both_peak_mib")
        add("peak RSS, both at once (MiB)", both, peak[1], f"+{both - peak[1]:.2f} MiB", "(reported)", None, 2)
    idle = results["idle"]
    wake = median(idle["program"], "idle_wakeups_per_s"), median(idle["floor"], "idle_wakeups_per_s")
    add(f"idle wake-ups over {options.idle_seconds:g} s (1/s)", *wake,
        f"{wake[0] / wake[1]:.1f}x" if wake[1] else "-", f"<= {IDLE_WAKEUPS:g}/s", wake[0] <= IDLE_WAKEUPS, 2)
    cpu = median(idle["program"], "idle_cpu_percent"), median(idle["floor"], "idle_cpu_percent")
    add("idle CPU (% of one core)", *cpu, f"{cpu[0] / cpu[1]:.1f}x" if cpu[1] else "-",
        f"< {IDLE_CPU_PERCENT:g} %", cpu[0] < IDLE_CPU_PERCENT, 4)
    close = median(typical["program"], "close_ms"), median(typical["floor"], "close_ms")
    add("close after WM_DELETE_WINDOW (ms)", *close, f"{close[0] / close[1]:.2f}x", f"< {CLOSE_MS:g} ms",
        close[0] < CLOSE_MS, 1)

    sizes = results["sizes"]
    base = SIZES[0][0]
    for key, label, unit in (("first_paint_ms", "first paint", "ms"), ("peak_mib", "peak RSS, window", "MiB")):
        for name, _ in SIZES:
            program, floor = median(sizes[name]["program"], key), median(sizes[name]["floor"], key)
            if key == "first_paint_ms":
                add(f"{label}, {name} title ({unit})", program, floor, f"{program / floor:.2f}x",
                    f"<= {TITLE_PAINT_RATIO}x floor", program <= TITLE_PAINT_RATIO * floor, 1)
            else:
                add(f"{label}, {name} title ({unit})", program, floor, f"+{program - floor:.2f} MiB",
                    f"<= floor + {PEAK_ALLOWANCE_MIB:g} MiB", program <= floor + PEAK_ALLOWANCE_MIB, 2)
        for name, _ in SIZES[1:]:
            grewProgram = median(sizes[name]["program"], key) - median(sizes[base]["program"], key)
            grewFloor = median(sizes[name]["floor"], key) - median(sizes[base]["floor"], key)
            limit = GROWTH_RATIO * max(grewFloor, 0) + GROWTH_SLACK[key]
            ratio = f"{grewProgram / grewFloor:.2f}x" if grewFloor > 0 else "-"
            add(f"{label} growth, {base} -> {name} ({unit})", grewProgram, grewFloor, ratio,
                f"<= {GROWTH_RATIO}x floor's + {GROWTH_SLACK[key]:g}", grewProgram <= limit, 2)
    return markdown(("figure", "program", "floor", "ratio", "target", "result"), rows)


def farTable(results):
    far = results.get("far")
    if not far:
        return ""
    rows = []
    for roundTrip, samples in far.items():
        program, fetch, floor = samples["program"], samples["fetch"], samples["floor"]
        # Run by run: the later of the floor's first paint and curl's whole run.
        limits = [{"limit_ms": max(f["first_paint_ms"], c["wall_ms"])} for f, c in zip(floor, fetch)]
        gap = pairedMedian(program, limits, "first_paint_ms", "limit_ms")
        rows.append((roundTrip, f"{median(program, 'first_paint_ms'):.1f}", f"{median(fetch, 'wall_ms'):.1f}",
                     f"{median(fetch, 'fetch_ms'):.1f}", f"{median(floor, 'first_paint_ms'):.1f}",
                     f"{median(limits, 'limit_ms'):.1f}", f"{gap:+.1f}",
                     f"{pairedMedian(program, fetch, 'first_paint_ms', 'fetch_ms'):.1f}",
                     f"<= limit + {FETCH_SLACK_MS:g} ms", verdict(gap <= FETCH_SLACK_MS)))
    header = ("round trip (ms)", "program first paint (ms)", "curl, whole process (ms)", "curl's time_total (ms)",
              "floor first paint (ms)", "limit (ms)", "program - limit (ms)", "program - time_total (ms)",
              "target", "result")
    return ("Far network (delaying proxy; medians; the limit is the later of the floor's first paint and curl's "
            "whole process, run by run; the differences are medians of runs side by side):\n"
            + markdown(header, rows))


def sandboxTable(results):
    helper = results.get("helper")
    if not helper:
        return ""
    rows = []
    for label, on, off in (("a fetch from the station", "sandbox", "no sandbox"),
                           ("refused at once (proxy port closed): entering the sandbox", "sandbox, refused",
                            "no sandbox, refused")):
        cost = pairedMedian(helper[on], helper[off], "helper_ms", "helper_ms")
        rows.append((label, f"{median(helper[on], 'helper_ms'):.1f}", f"{median(helper[off], 'helper_ms'):.1f}",
                     f"{cost:+.1f}", f"{median(helper[on], 'helper_maxrss_mib'):.2f}",
                     f"{median(helper[off], 'helper_maxrss_mib'):.2f}"))
    lines = ["The fetch helper alone, with and without its sandbox (the same hooked build; medians, the cost is "
             "the median of runs side by side):",
             markdown(("run", "sandbox (ms)", "none (ms)", "cost (ms)", "peak RSS, sandbox (MiB)",
                       "peak RSS, none (MiB)"), rows)]
    binding = results.get("binding")
    if binding:
        now, lazy, floor = (median(binding[name], "first_paint_ms")
                            for name in ("program", "program, lazy binding", "floor"))
        cost = pairedMedian(binding["program"], binding["program, lazy binding"], "first_paint_ms", "first_paint_ms")
        lines += ["", "The program and its window's library linked with and without -z now (first paint, medians):",
                  markdown(("-z now (ms)", "lazy (ms)", "cost (ms)", "floor (ms)", "-z now / floor"),
                           [(f"{now:.1f}", f"{lazy:.1f}", f"{cost:+.1f}", f"{floor:.1f}", f"{now / floor:.2f}x")])]
    return "\n".join(lines)


def extraTables(results):
    lines = []
    trust = results.get("trust")
    if trust:
        lines.append("Trust given to the program and to curl (medians of runs taken in turn, typical title, loopback):")
        rows = []
        for variant, label in results["trust_labels"].items():
            program, fetch = trust[f"program {variant}"], trust[f"fetch {variant}"]
            rows.append((label, f"{median(program, 'first_paint_ms'):.1f}", f"{median(fetch, 'fetch_ms'):.1f}",
                         f"{median(program, 'peak_mib'):.2f}",
                         f"{median(program, 'helper_peak_mib'):.2f}" if results["has_helper"] else "-"))
        lines.append(markdown(("SSL_CERT_FILE / SSL_CERT_DIR", "first paint (ms)", "fetch alone, curl (ms)",
                               "window peak (MiB)", "helper peak (MiB)"), rows))
        lines.append("")

    def steps(samples):
        helper = (f"helper exec'd at {median(samples, 'helper_seen_ms'):.1f} ms, ended at "
                  f"{median(samples, 'helper_gone_ms'):.1f}, " if "helper_gone_ms" in samples[0] else "")
        return (f"{helper}window mapped at {median(samples, 'map_ms'):.1f} ms, "
                f"first paint at {median(samples, 'first_paint_ms'):.1f}")

    typical = results["typical"]
    lines.append("Where the time goes (medians, ms from the process's start):")
    timeline = [("program", typical["program"]), ("floor", typical["floor"])]
    if results.get("cold"):
        timeline += [("program, cold page cache", results["cold"]["program"]),
                     ("floor, cold page cache", results["cold"]["floor"])]
    rows = []
    for name, samples in timeline:
        cells = [f"{median(samples, key):.1f}" if key in samples[0] else "-"
                 for key in ("helper_seen_ms", "helper_gone_ms", "map_ms", "first_paint_ms")]
        rows.append((name, *cells))
    lines.append(markdown(("run", "helper exec'd", "helper ended (its memory freed)", "window mapped", "first paint"),
                          rows))
    fetch = typical["fetch"]
    lines.append(f"  fetch alone, loopback: curl's time_total {median(fetch, 'fetch_ms'):.1f} ms, "
                 f"its process from start to exit {median(fetch, 'wall_ms'):.1f} ms")
    cold = results.get("cold", {})
    if "helper, cold" in cold:
        lines.append(f"  fetch helper alone, refused at once: {median(cold['helper, cold'], 'helper_ms'):.1f} ms from a "
                     f"cold page cache, {median(cold['helper, warm'], 'helper_ms'):.1f} ms warm")
    for roundTrip, samples in results.get("far", {}).items():
        lines.append(f"  program, round trip {roundTrip} ms: {steps(samples['program'])}; curl's time_total "
                     f"{median(samples['fetch'], 'fetch_ms'):.1f}, its process {median(samples['fetch'], 'wall_ms'):.1f}")
    program = typical["program"]
    if "helper_gone_ms" in program[0]:
        lines.append("Memory (medians): the helper's and the window's VmRSS read every "
                     f"{results['options']['sample_us']} us while the helper runs (longest gap "
                     f"{median(program, 'watch_longest_gap_us') / 1000:.1f} ms); shared pages count in both")
        lines.append(f"  both at once while the helper ran {median(program, 'both_sampled_mib'):.2f} MiB "
                     f"(window {median(program, 'program_at_both_peak_kib') / KiB:.2f} + helper); window at the "
                     f"helper's end {median(program, 'program_at_helper_end_kib') / KiB:.2f} MiB, at its own peak "
                     f"{median(program, 'peak_mib'):.2f} MiB")
    lines.append("Spread of the typical runs (min - max):")
    for subject in ("program", "floor"):
        low, high = spread(typical[subject], "first_paint_ms")
        lowPeak, highPeak = spread(typical[subject], "peak_mib")
        lines.append(f"  {subject}: first paint {low:.1f} - {high:.1f} ms, peak {lowPeak:.2f} - {highPeak:.2f} MiB")
    if "helper_gone_ms" in program[0]:
        low, high = spread(program, "helper_peak_mib")
        lines.append(f"  helper: peak {low:.2f} - {high:.2f} MiB")
    idle = results["idle"]
    lines.append("Idle, per thread (median run; wake-ups per second, CPU ms):")
    for subject in ("program", "floor"):
        runs = sorted(idle[subject], key=lambda sample: sample["idle_wakeups_per_s"])
        chosen = runs[len(runs) // 2]
        seconds = chosen["idle_seconds"]
        parts = []
        for detail in chosen["threads_detail"]:
            fields = detail.split()
            parts.append(f"{fields[1]} {int(fields[5]) / seconds:.2f}/s {float(fields[3]):.1f} ms")
        lines.append(f"  {subject}: " + "; ".join(parts))
        lines.append(f"  {subject}: the X server meanwhile: {chosen['server_idle_wakeups_per_s']:.2f} wake-ups/s,"
                     f" {chosen['server_idle_cpu_ms']:.1f} ms CPU")
    return "\n".join(lines)
