#!/usr/bin/env python3
"""Benchmarks rp-nowplaying against the floor program, by hand: never from the test suite.

    bench/run.py [--runs 7] [--idle-runs 3] [--idle-seconds 30] [--program PATH]

Builds the program (build/bench) and the floor and probe (build/bench/standalone), starts
its own Xvfb, the stand-in station and the CONNECT proxy on loopback, and prints a table of
medians, the floor's figures, their ratio, the target and PASS or MISS. The raw figures go
to build/bench/results/.
"""

import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "bench"
TOOLS = BUILD / "standalone"
WORK = BUILD / "work"
RESULTS = BUILD / "results"
SYSTEM_ROOTS = Path("/etc/ssl/certs/ca-certificates.crt")

KiB = 1024
MiB = 1024 * KiB

# What the station plays; the floor is handed the same fields.
ARTIST = "Bonobo"
ALBUM = "Migration"
YEAR = "2017"
TYPICAL_TITLE = "Kerala"
SIZES = [("1 KiB", KiB), ("64 KiB", 64 * KiB), ("1 MiB", MiB)]

FIRST_PAINT_RATIO = 1.15
PEAK_ALLOWANCE_MIB = 4.0
IDLE_WAKEUPS = 3.0
IDLE_CPU_PERCENT = 0.1
CLOSE_MS = 50.0
# Growth may exceed the floor's by the same 15 %, plus what one run's noise amounts to.
GROWTH_RATIO = 1.15
GROWTH_SLACK = {"first_paint_ms": 2.0, "peak_mib": 0.25}


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, **kwargs)


def build(program_given):
    if not program_given:
        log("building the program in build/bench")
        run(["cmake", "--preset", "default", "-B", str(BUILD), "-DBUILD_TESTING=OFF"], cwd=REPO,
            stdout=subprocess.DEVNULL)
        run(["cmake", "--build", str(BUILD), "--target", "rp-nowplaying"], stdout=subprocess.DEVNULL)
    log("building the floor and the probe in build/bench/standalone")
    run(["cmake", "-S", str(REPO / "bench"), "-B", str(TOOLS), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(TOOLS)], stdout=subprocess.DEVNULL)


def titleOfSize(size):
    # Words, not one repeated letter, so that shaping and line breaking do real work.
    phrase = "Kerala (Live at the Barbican, 2017 remaster) "
    text = (phrase * (size // len(phrase) + 1))[:size]
    return text[:-1] + "."


def answerJson(title):
    record = {"time": 1734712345, "artist": ARTIST, "title": title, "album": ALBUM, "year": YEAR,
              "cover": "https://img.radioparadise.com/covers/l/B01N5P6WCT.jpg", "song_id": "46178"}
    return json.dumps(record).encode()


def makeTrust():
    certs = BUILD / "certs"
    run(["bash", str(REPO / "tests/fixtures/make-certs.sh"), str(certs)])
    trust = WORK / "trust"
    trust.mkdir(parents=True, exist_ok=True)
    # What a user's machine trusts, plus the stand-in's root: loading it is part of the cost.
    bundle = trust / "bundle.pem"
    bundle.write_bytes(SYSTEM_ROOTS.read_bytes() + (certs / "ca.pem").read_bytes())
    # The same roots as a hashed directory, looked up lazily, as when SSL_CERT_FILE is unset.
    hashed = trust / "hashed"
    if hashed.exists():
        shutil.rmtree(hashed)
    hashed.mkdir()
    for entry in Path("/etc/ssl/certs").iterdir():
        if re.fullmatch(r"[0-9a-f]{8}\.\d+", entry.name):
            (hashed / entry.name).symlink_to(entry.resolve())
    caHash = run(["openssl", "x509", "-hash", "-noout", "-in", str(certs / "ca.pem")],
                 capture_output=True).stdout.strip()
    index = 0
    while (hashed / f"{caHash}.{index}").exists():
        index += 1
    (hashed / f"{caHash}.{index}").symlink_to(certs / "ca.pem")
    return {"bundle": bundle, "caOnly": certs / "ca.pem", "hashed": hashed, "certs": certs}


class Services:
    """Xvfb, the station and the proxy; all of them are ended on the way out."""

    def __init__(self, certs, answer):
        self.processes = []
        self.certs = certs
        self.answer = answer

    def __enter__(self):
        try:
            self.startXvfb()
            self.stationPort = self.startReady(
                [sys.executable, str(REPO / "tests/fixtures/station.py"), "--cert", str(self.certs / "server.pem"),
                 "--key", str(self.certs / "server.key"), "--answer", str(self.answer),
                 "--log", str(WORK / "station.log"), "--lifetime", "7200"])
            self.proxyPort = self.startReady(
                [sys.executable, str(REPO / "tests/fixtures/connect_proxy.py"),
                 "--route", f"api.radioparadise.com:443=127.0.0.1:{self.stationPort}",
                 "--log", str(WORK / "proxy.log"), "--lifetime", "7200"])
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def startXvfb(self):
        reader, writer = os.pipe()
        # A white root: until the program paints, its window shows no dark pixel.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp", "-wr", "-noreset"],
                                pass_fds=[writer], stdout=subprocess.DEVNULL,
                                stderr=open(WORK / "xvfb.log", "w"))
        os.close(writer)
        self.processes.append(xvfb)
        with os.fdopen(reader) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start; see build/bench/work/xvfb.log")
        self.display = f":{number}"
        self.xvfbPid = xvfb.pid

    def startReady(self, command):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=open(WORK / "services.log", "a"),
                                   text=True)
        self.processes.append(process)
        line = process.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            raise RuntimeError(f"{command[1]} did not start; see build/bench/work/services.log")
        return int(line[1])

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        return False


class Bench:
    def __init__(self, options, services, trust):
        self.options = options
        self.services = services
        self.trust = trust
        self.program = options.program or str(BUILD / "rp-nowplaying")
        self.floor = str(TOOLS / "rp-floor")
        self.probe = str(TOOLS / "xprobe")
        self.titleFile = WORK / "title.txt"
        self.answer = services.answer
        runtime = WORK / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        keep = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TZ"}
        self.env = {name: value for name, value in os.environ.items() if name in keep}
        self.env.update({
            "DISPLAY": services.display,
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": str(runtime),
            "HTTPS_PROXY": f"http://127.0.0.1:{services.proxyPort}",
            "SSL_CERT_FILE": str(trust["bundle"]),
        })

    def setTitle(self, title):
        self.answer.write_bytes(answerJson(title))
        self.titleFile.write_text(title)

    def command(self, subject):
        if subject == "program":
            return [self.program]
        extra = ["--selectable"] if subject == "floor+selectable" else []
        return [self.floor, str(self.titleFile), ARTIST, ALBUM, YEAR, *extra]

    def probeOnce(self, subject, probeArgs=(), env=None):
        appLog = WORK / f"{subject}.log"
        command = [self.probe, "--timeout", "120", "--log", str(appLog), *probeArgs, "--", *self.command(subject)]
        done = subprocess.run(command, env=env or self.env, capture_output=True, text=True, timeout=600)
        figures = {"threads_detail": []}
        for line in done.stdout.splitlines():
            key, _, value = line.partition(" ")
            if key == "thread":
                figures["threads_detail"].append(value)
                continue
            try:
                figures[key] = float(value)
            except ValueError:
                figures[key] = value
        output = appLog.read_text(errors="replace")
        if done.returncode != 0 or "error" in figures:
            raise RuntimeError(f"{subject} run failed: {figures.get('error')} {done.stderr.strip()}\n{output}")
        lines = output.splitlines()
        if "Starting on GUI" not in lines or "GUI app exited" not in lines or figures.get("exit_status") != 0:
            raise RuntimeError(f"{subject} did not start and end as it should:\n{output}")
        figures["peak_mib"] = figures["vm_hwm_kib"] / KiB
        return figures

    def series(self, subjects, runs, probeArgs=(), variants=None):
        """Runs the subjects in turn, so that any drift of the machine hits them alike.

        variants maps a name to (subject, environment) for runs of one subject under several
        environments; without it each subject runs under the common one."""
        variants = variants or {subject: (subject, None) for subject in subjects}
        samples = {name: [] for name in variants}
        for index in range(runs):
            for name, (subject, env) in variants.items():
                samples[name].append(self.probeOnce(subject, probeArgs, env))
            log(f"  run {index + 1}/{runs}: " + ", ".join(
                f"{name} {samples[name][-1]['first_paint_ms']:.1f} ms" for name in variants))
        return samples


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
        "openssl": first(["openssl", "version"]),
        "xvfb": first(["dpkg-query", "-W", "-f=${Version}", "xvfb"]),
        "memory": first(["sh", "-c", "free -h | awk '/Mem:/ {print $2}'"]),
    }


def verdict(ok):
    return "PASS" if ok else "MISS"


def table(results, options):
    rows = []

    def add(name, program, floor, ratio, target, ok, unit):
        rows.append((name, f"{program:.{unit}f}", "" if floor is None else f"{floor:.{unit}f}",
                     ratio, target, verdict(ok)))

    typical = results["typical"]
    paint = median(typical["program"], "first_paint_ms"), median(typical["floor"], "first_paint_ms")
    add("first paint (ms)", *paint, f"{paint[0] / paint[1]:.2f}x", f"<= {FIRST_PAINT_RATIO}x floor",
        paint[0] <= FIRST_PAINT_RATIO * paint[1], 1)
    peak = median(typical["program"], "peak_mib"), median(typical["floor"], "peak_mib")
    add("peak RSS (MiB)", *peak, f"+{peak[0] - peak[1]:.2f} MiB", f"<= floor + {PEAK_ALLOWANCE_MIB:g} MiB",
        peak[0] <= peak[1] + PEAK_ALLOWANCE_MIB, 2)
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
    for key, label, unit in (("first_paint_ms", "first paint", "ms"), ("peak_mib", "peak RSS", "MiB")):
        for name, _ in SIZES:
            program, floor = median(sizes[name]["program"], key), median(sizes[name]["floor"], key)
            if key == "first_paint_ms":
                add(f"{label}, {name} title ({unit})", program, floor, f"{program / floor:.2f}x",
                    f"<= {FIRST_PAINT_RATIO}x floor", program <= FIRST_PAINT_RATIO * floor, 1)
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

    header = ("figure", "program", "floor", "ratio", "target", "result")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(header)) + " |",
             "|" + "|".join("-" * (width + 2) for width in widths) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)) + " |")
    return "\n".join(lines)


def extraTables(results):
    lines = []
    trust = results.get("trust")
    if trust:
        lines.append("Trust store given to the program (medians of runs taken in turn, typical title):")
        lines.append("| SSL_CERT_FILE / SSL_CERT_DIR | first paint (ms) | peak RSS (MiB) |")
        lines.append("|---|---|---|")
        labels = {"bundle": "bundle file: system roots + test CA (as in the main figures)",
                  "caOnly": "file: test CA alone",
                  "hashed": "no file; hashed dir: system roots + test CA"}
        for variant, samples in trust.items():
            lines.append(f"| {labels[variant]} | {median(samples, 'first_paint_ms'):.1f} | "
                         f"{median(samples, 'peak_mib'):.2f} |")
        lines.append("")
    typical = results["typical"]
    lines.append("Spread of the typical runs (min - max):")
    for subject in ("program", "floor"):
        low, high = spread(typical[subject], "first_paint_ms")
        lowPeak, highPeak = spread(typical[subject], "peak_mib")
        lines.append(f"  {subject}: first paint {low:.1f} - {high:.1f} ms, peak {lowPeak:.2f} - {highPeak:.2f} MiB,"
                     f" window mapped at {median(typical[subject], 'map_ms'):.1f} ms")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="runs per figure (median taken)")
    parser.add_argument("--idle-runs", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--program", help="benchmark this binary instead of building build/bench/rp-nowplaying")
    parser.add_argument("--no-trust", action="store_true", help="skip the trust-store comparison")
    parser.add_argument("--selectable-floor", action="store_true",
                        help="also run the floor with a selectable label, to see what selection costs")
    parser.add_argument("--name", default="latest", help="results go to build/bench/results/NAME.*")
    options = parser.parse_args()

    build(bool(options.program))
    WORK.mkdir(parents=True, exist_ok=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    trust = makeTrust()
    info = machine()
    answer = WORK / "answer.json"
    answer.write_bytes(answerJson(TYPICAL_TITLE))

    results = {"machine": info, "options": vars(options), "load_before": os.getloadavg()}
    subjects = ["program", "floor"] + (["floor+selectable"] if options.selectable_floor else [])
    with Services(trust["certs"], answer) as services:
        bench = Bench(options, services, trust)
        bench.setTitle(TYPICAL_TITLE)
        log("warming up (caches of fonts and libraries)")
        bench.series(subjects, 2)

        log(f"typical record, {options.runs} runs each")
        results["typical"] = bench.series(subjects, options.runs)

        results["sizes"] = {}
        for name, size in SIZES:
            log(f"title of {name}, {options.runs} runs each")
            bench.setTitle(titleOfSize(size))
            results["sizes"][name] = bench.series(subjects, options.runs)

        bench.setTitle(TYPICAL_TITLE)
        log(f"idle, {options.idle_runs} runs of {options.idle_seconds:g} s each")
        results["idle"] = bench.series(
            subjects, options.idle_runs,
            ["--settle", "2", "--idle", str(options.idle_seconds), "--server-pid", str(services.xvfbPid)])

        if not options.no_trust:
            log(f"trust stores, {options.runs} runs each")
            variants = {"bundle": ("program", None)}
            for variant in ("caOnly", "hashed"):
                env = dict(bench.env)
                del env["SSL_CERT_FILE"]
                if variant == "caOnly":
                    env["SSL_CERT_FILE"] = str(trust["caOnly"])
                else:
                    env["SSL_CERT_DIR"] = str(trust["hashed"])
                variants[variant] = ("program", env)
            results["trust"] = bench.series([], options.runs, variants=variants)

    results["load_after"] = os.getloadavg()
    machineLine = (f"Machine: {info['cpu']}, {info['cores']} cores, {info['memory']} RAM, kernel {info['kernel']}, "
                   f"Qt {info['qt']}, libcurl {info['libcurl']}, {info['openssl']}, Xvfb {info['xvfb']}")
    # Other work on the machine shows in first paint and close times; the load tells how much.
    runsLine = (f"Medians of {options.runs} runs ({options.idle_runs} for idle, {options.idle_seconds:g} s each); "
                f"program: {bench.program}; load average {results['load_before'][0]:.1f} before, "
                f"{results['load_after'][0]:.1f} after")
    report = "\n".join([machineLine, runsLine, "", table(results, options), "", extraTables(results)])
    print(report)
    (RESULTS / f"{options.name}.txt").write_text(report + "\n")
    (RESULTS / f"{options.name}.json").write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
