#!/usr/bin/env python3
"""Benchmarks rp-nowplaying against the floor program, by hand: never from the test suite.

    bench/run.py [--runs 7] [--idle-runs 3] [--idle-seconds 30] [--program PATH]

Builds the program, its fetch helper and its window's library (build/bench) and the floor and probe
(build/bench/standalone), starts its own Xvfb, the stand-in station, the CONNECT proxy and a
delaying proxy per round trip on loopback, and prints tables of medians, the floor's figures
and curl's fetch alone beside them, the target and PASS or MISS. The raw figures go to
build/bench/results/.
"""

import argparse
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "bench"
TOOLS = BUILD / "standalone"
WORK = BUILD / "work"
LAZY = BUILD / "lazy"
HOOKED_HELPER = BUILD / "tests" / "rp-nowplaying-fetch-hooked"
RESULTS = BUILD / "results"
SYSTEM_CERTS = Path("/etc/ssl/certs")
SYSTEM_ROOTS = SYSTEM_CERTS / "ca-certificates.crt"
DROP_CACHES = Path("/proc/sys/vm/drop_caches")
STATION_URL = "https://api.radioparadise.com/api/now_playing"

KiB = 1024
MiB = 1024 * KiB

# What the station plays; the floor is handed the same fields.
ARTIST = "Bonobo"
ALBUM = "Migration"
YEAR = "2017"
TYPICAL_TITLE = "Kerala"
SIZES = [("1 KiB", KiB), ("64 KiB", 64 * KiB), ("1 MiB", MiB)]

FIRST_PAINT_RATIO = 1.05
# After boot the libraries come from the disk, for the floor as for the program.
COLD_PAINT_RATIO = 1.10
# Long titles take the window's own time to lay out and paint, beyond the floor's.
TITLE_PAINT_RATIO = 1.15
# Far away, the fetch is most of the wait: the window may add this much to it, no more.
FETCH_SLACK_MS = 20.0
ROUND_TRIPS_MS = [0, 50, 150]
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
        run(["cmake", "--preset", "default", "-B", str(BUILD), "-DBUILD_TESTING=ON"],
            cwd=REPO, stdout=subprocess.DEVNULL)
        # The program's target builds its fetch helper too; the hooked one, built with the tests, can
        # leave out its sandbox.
        run(["cmake", "--build", str(BUILD), "--parallel", "6", "--target", "rp-nowplaying",
             "rp-nowplaying-fetch-hooked"], stdout=subprocess.DEVNULL)
        log("building the program linked without -z now in build/bench/lazy")
        run(["cmake", "--preset", "default", "-B", str(LAZY), "-DBUILD_TESTING=OFF", "-DRP_WINDOW_BIND_NOW=OFF"],
            cwd=REPO, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", str(LAZY), "--parallel", "6", "--target", "rp-nowplaying"],
            stdout=subprocess.DEVNULL)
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
    # What a user has by default, the system's hashed directory, with the stand-in's root
    # added: OpenSSL opens only the root it needs. SSL_CERT_DIR replaces the system's.
    hashed = trust / "hashed"
    if hashed.exists():
        shutil.rmtree(hashed)
    hashed.mkdir()
    for entry in SYSTEM_CERTS.iterdir():
        if entry.suffix in (".pem", ".crt") and entry != SYSTEM_ROOTS and entry.is_file():
            (hashed / entry.name).symlink_to(entry.resolve())
    (hashed / "rp-nowplaying-test-root.pem").symlink_to(certs / "ca.pem")
    run(["openssl", "rehash", str(hashed)], stdout=subprocess.DEVNULL)
    # The same roots as one bundle file, for SSL_CERT_FILE: OpenSSL decodes all of it up front.
    bundle = trust / "bundle.pem"
    bundle.write_bytes(SYSTEM_ROOTS.read_bytes() + (certs / "ca.pem").read_bytes())
    return {"bundle": bundle, "caOnly": certs / "ca.pem", "hashed": hashed, "certs": certs}


# How the program and curl are told what to trust: name -> (environment, curl's options, label).
# curl always reads a bundle file, its built-in one unless --cacert names another; the test
# root alone (one certificate, in the directory too) is the nearest to the program's none.
def trustSettings(trust):
    return {
        "hashed": ({"SSL_CERT_DIR": str(trust["hashed"])},
                   ["--cacert", str(trust["caOnly"]), "--capath", str(trust["hashed"])],
                   "no file; hashed dir: system roots + test root (the default, as in the main figures)"),
        "bundle": ({"SSL_CERT_FILE": str(trust["bundle"])}, ["--cacert", str(trust["bundle"])],
                   "bundle file: system roots + test root"),
        "caOnly": ({"SSL_CERT_FILE": str(trust["caOnly"])}, ["--cacert", str(trust["caOnly"])],
                   "file: test root alone"),
    }


class Services:
    """Xvfb, the station and the proxy; all of them are ended on the way out."""

    def __init__(self, certs, answer, roundTrips):
        self.processes = []
        self.certs = certs
        self.answer = answer
        self.roundTrips = roundTrips
        self.farPorts = {}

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
            for roundTrip in self.roundTrips:
                self.farPorts[roundTrip] = self.startReady(
                    [sys.executable, str(REPO / "tests/fixtures/connect_proxy.py"), "--rtt-ms", str(roundTrip),
                     "--route", f"api.radioparadise.com:443=127.0.0.1:{self.stationPort}",
                     "--log", str(WORK / f"far-proxy-{roundTrip}.log"), "--lifetime", "7200"])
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
        self.program = options.program or str(BUILD / "bin" / "rp-nowplaying")
        # A build from before the fetch helper fetches in the window's own process.
        self.hasHelper = (Path(self.program).resolve().parent.parent / "libexec/rp-nowplaying").is_dir()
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
        })
        self.trustSettings = trustSettings(trust)

    def envFor(self, trust="hashed", proxyPort=None):
        env = dict(self.env)
        env.update(self.trustSettings[trust][0])
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{proxyPort or self.services.proxyPort}"
        return env

    def setTitle(self, title):
        self.answer.write_bytes(answerJson(title))
        self.titleFile.write_text(title)

    def command(self, subject):
        if subject == "program":
            return [self.program]
        if subject == "program, lazy binding":
            return [str(LAZY / "bin" / "rp-nowplaying")]
        extra = ["--selectable"] if subject == "floor+selectable" else []
        return [self.floor, str(self.titleFile), ARTIST, ALBUM, YEAR, *extra]

    def probeOnce(self, subject, probeArgs=(), env=None):
        appLog = WORK / f"{subject}.log"
        command = [self.probe, "--timeout", "120", "--log", str(appLog), *probeArgs, "--", *self.command(subject)]
        done = subprocess.run(command, env=env or self.envFor(), capture_output=True, text=True, timeout=600)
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
        if subject.startswith("program") and self.hasHelper:
            if "helper_peak_kib" not in figures or "helper_gone_ms" not in figures:
                raise RuntimeError(f"the probe did not see the program's fetch helper: {done.stdout}")
            figures["helper_peak_mib"] = figures["helper_peak_kib"] / KiB
            # Past the helper's end only the window's process holds anything.
            figures["both_peak_mib"] = max(figures["both_peak_kib"], figures["vm_hwm_kib"]) / KiB
            figures["both_sampled_mib"] = figures["both_peak_kib"] / KiB
        elif subject.startswith("program"):
            figures.update(helper_peak_mib=0.0, both_peak_mib=figures["peak_mib"])
        return figures

    def fetchOnce(self, trust="hashed", proxyPort=None):
        """The fetch alone, by curl's command line, with the same trust and proxy as the program."""
        command = ["curl", "-q", "-sS", "-o", "/dev/null", "--proxy",
                   f"http://127.0.0.1:{proxyPort or self.services.proxyPort}", *self.trustSettings[trust][1],
                   "-w", "%{time_total} %{http_code}", STATION_URL]
        started = time.monotonic()
        done = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=120)
        wall = (time.monotonic() - started) * 1000
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != 2 or fields[1] != "200":
            raise RuntimeError(f"curl failed: {done.stdout} {done.stderr}")
        return {"fetch_ms": float(fields[0]) * 1000, "wall_ms": wall}

    def helperOnce(self, sandbox, proxyPort=None):
        """The fetch helper alone, started by spawn: its time from fork to exit and its peak RSS."""
        env = self.envFor(proxyPort=proxyPort)
        if not sandbox:
            env["RP_SANDBOX"] = "off"
        answerFile = WORK / "helper-answer"
        done = subprocess.run([str(TOOLS / "spawn"), str(answerFile), str(HOOKED_HELPER)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=True)
        figures = {key: float(value) for key, value in (line.split() for line in done.stdout.splitlines())}
        answer = answerFile.read_bytes()
        if (proxyPort is None) != answer.startswith(b"6:record,"):
            raise RuntimeError(f"the fetch helper answered {answer[:200]!r}")
        wall = figures["wall_us"] / 1000
        return {"fetch_ms": wall, "helper_ms": wall, "helper_maxrss_mib": figures["maxrss_kib"] / KiB}

    def helperRun(self, sandbox, proxyPort=None):
        return lambda: self.helperOnce(sandbox, proxyPort)

    def probeRun(self, subject, probeArgs=(), **envArgs):
        return lambda: self.probeOnce(subject, probeArgs, self.envFor(**envArgs))

    def fetchRun(self, **envArgs):
        return lambda: self.fetchOnce(**envArgs)

    @staticmethod
    def coldRun(take):
        """The run from a cold page cache, as the first start after boot: libraries and fonts from the disk."""
        def cold():
            os.sync()
            DROP_CACHES.write_text("3\n")
            return take()
        return cold

    def series(self, variants, runs):
        """Takes one run of each variant in turn, so that any drift of the machine hits them alike.

        variants maps a name to a function that takes one run and returns its figures."""
        samples = {name: [] for name in variants}
        for index in range(runs):
            for name, take in variants.items():
                samples[name].append(take())
            log(f"  run {index + 1}/{runs}: " + ", ".join(
                f"{name} {samples[name][-1].get('first_paint_ms', samples[name][-1].get('fetch_ms')):.1f} ms"
                for name in variants))
        return samples


def freePort():
    """A loopback TCP port that nothing listens on: a connection to it is refused at once."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
        add("first paint, cold page cache (ms)", *paint, f"{paint[0] / paint[1]:.2f}x",
            f"<= {COLD_PAINT_RATIO}x floor", paint[0] <= COLD_PAINT_RATIO * paint[1], 1)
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
        gap = pairedMedian(samples["program"], samples["fetch"], "first_paint_ms", "fetch_ms")
        rows.append((roundTrip, f"{median(samples['program'], 'first_paint_ms'):.1f}",
                     f"{median(samples['fetch'], 'fetch_ms'):.1f}", f"{gap:.1f}",
                     f"{median(samples['floor'], 'first_paint_ms'):.1f}", f"<= fetch + {FETCH_SLACK_MS:g} ms",
                     verdict(gap <= FETCH_SLACK_MS)))
    header = ("round trip (ms)", "program first paint (ms)", "fetch alone, curl (ms)", "program - fetch (ms)",
              "floor first paint (ms)", "target", "result")
    return ("Far network (delaying proxy; medians; program - fetch is the median of runs side by side):\n"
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
        helper = (f"helper exec'd at {median(samples, 'helper_seen_ms'):.1f} ms, ended (answer in) at "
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
    lines.append(markdown(("run", "helper exec'd", "answer in (helper ended)", "window mapped", "first paint"),
                          rows))
    fetch = typical["fetch"]
    lines.append(f"  fetch alone, loopback: curl's time_total {median(fetch, 'fetch_ms'):.1f} ms, "
                 f"its process from start to exit {median(fetch, 'wall_ms'):.1f} ms")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="runs per figure (median taken)")
    parser.add_argument("--idle-runs", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--program", help="benchmark this binary, its fetch helper where its build puts it, "
                                          "instead of building build/bench/bin/rp-nowplaying")
    parser.add_argument("--sample-us", type=int, default=200, help="how often the probe reads the helper's memory")
    parser.add_argument("--no-trust", action="store_true", help="skip the trust comparison")
    parser.add_argument("--no-far", action="store_true", help="skip the far-network rows")
    parser.add_argument("--selectable-floor", action="store_true",
                        help="also run the floor with a selectable label, to see what selection costs")
    parser.add_argument("--name", default="latest", help="results go to build/bench/results/NAME.*")
    options = parser.parse_args()
    if not shutil.which("curl"):
        sys.exit("bench/run.py needs curl, for the fetch alone: apt-get install curl")

    build(bool(options.program))
    WORK.mkdir(parents=True, exist_ok=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    trust = makeTrust()
    info = machine()
    answer = WORK / "answer.json"
    answer.write_bytes(answerJson(TYPICAL_TITLE))

    results = {"machine": info, "options": vars(options), "load_before": os.getloadavg()}
    roundTrips = [] if options.no_far else ROUND_TRIPS_MS
    with Services(trust["certs"], answer, roundTrips) as services:
        bench = Bench(options, services, trust)
        results["has_helper"] = bench.hasHelper
        probeArgs = ["--sample-us", str(options.sample_us)]
        windows = {"program": bench.probeRun("program", probeArgs), "floor": bench.probeRun("floor", probeArgs)}
        if options.selectable_floor:
            windows["floor+selectable"] = bench.probeRun("floor+selectable", probeArgs)
        typical = {"program": windows["program"], "fetch": bench.fetchRun(), **windows}
        bench.setTitle(TYPICAL_TITLE)
        log("warming up (caches of fonts and libraries)")
        bench.series(typical, 2)

        log(f"typical record, {options.runs} runs each")
        results["typical"] = bench.series(typical, options.runs)

        if os.access(DROP_CACHES, os.W_OK):
            log(f"cold page cache, dropped before each run, {options.runs} runs each")
            results["cold"] = bench.series({name: bench.coldRun(windows[name]) for name in ("program", "floor")},
                                           options.runs)
        else:
            log(f"{DROP_CACHES} is not writable here (it needs root): the cold rows are left out")

        results["sizes"] = {}
        for name, size in SIZES:
            log(f"title of {name}, {options.runs} runs each")
            bench.setTitle(titleOfSize(size))
            results["sizes"][name] = bench.series(windows, options.runs)

        bench.setTitle(TYPICAL_TITLE)
        log(f"idle, {options.idle_runs} runs of {options.idle_seconds:g} s each")
        idleArgs = [*probeArgs, "--settle", "2", "--idle", str(options.idle_seconds),
                    "--server-pid", str(services.xvfbPid)]
        results["idle"] = bench.series(
            {"program": bench.probeRun("program", idleArgs), "floor": bench.probeRun("floor", idleArgs)},
            options.idle_runs)

        if not options.no_trust:
            log(f"trust settings, {options.runs} runs each")
            variants = {}
            for variant in bench.trustSettings:
                variants[f"program {variant}"] = bench.probeRun("program", probeArgs, trust=variant)
                variants[f"fetch {variant}"] = bench.fetchRun(trust=variant)
            results["trust"] = bench.series(variants, options.runs)
            results["trust_labels"] = {name: setting[2] for name, setting in bench.trustSettings.items()}

        if bench.hasHelper and not options.program:
            log(f"the fetch helper alone, with and without its sandbox, {options.runs * 3} runs each")
            closed = freePort()
            results["helper"] = bench.series(
                {"sandbox": bench.helperRun(True), "no sandbox": bench.helperRun(False),
                 "sandbox, refused": bench.helperRun(True, closed),
                 "no sandbox, refused": bench.helperRun(False, closed)}, options.runs * 3)
            log(f"the window's program with and without -z now, {options.runs} runs each")
            results["binding"] = bench.series(
                {"program": windows["program"], "program, lazy binding": bench.probeRun("program, lazy binding",
                                                                                        probeArgs),
                 "floor": windows["floor"]}, options.runs)

        results["far"] = {}
        for roundTrip in roundTrips:
            log(f"round trip of {roundTrip} ms, {options.runs} runs each")
            port = services.farPorts[roundTrip]
            results["far"][roundTrip] = bench.series(
                {"program": bench.probeRun("program", probeArgs, proxyPort=port),
                 "fetch": bench.fetchRun(proxyPort=port),
                 "floor": bench.probeRun("floor", probeArgs, proxyPort=port)}, options.runs)

    results["load_after"] = os.getloadavg()
    machineLine = (f"Machine: {info['cpu']}, {info['cores']} cores, {info['memory']} RAM, kernel {info['kernel']}, "
                   f"Qt {info['qt']}, libcurl {info['libcurl']}, curl {info['curl']}, {info['openssl']}, "
                   f"Xvfb {info['xvfb']}")
    # Other work on the machine shows in first paint and close times; the load tells how much.
    runsLine = (f"Medians of {options.runs} runs ({options.idle_runs} for idle, {options.idle_seconds:g} s each); "
                f"program: {bench.program}; load average {results['load_before'][0]:.1f} before, "
                f"{results['load_after'][0]:.1f} after")
    trustLine = ("Trust: no SSL_CERT_FILE; SSL_CERT_DIR names a hashed copy of /etc/ssl/certs with the test root "
                 "added. The station is reached through a CONNECT proxy on loopback.")
    report = "\n".join([machineLine, runsLine, trustLine, "", table(results, options), "", farTable(results), "",
                        sandboxTable(results), "", extraTables(results)])
    print(report)
    (RESULTS / f"{options.name}.txt").write_text(report + "\n")
    (RESULTS / f"{options.name}.json").write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
