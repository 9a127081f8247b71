"""How bench/run.py takes its figures: the builds, the trust, the services on loopback, and one run
of the program, the floor, curl or the fetch helper alone."""

import json
import os
import shutil
import socket
import subprocess
import sys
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
        self.helper = Path(self.program).resolve().parent.parent / "libexec/rp-nowplaying/rp-nowplaying-fetch"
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
        """The fetch alone, by curl's command line, with the same trust and proxy as the program: curl's
        time_total, and its whole process from its fork to its exit, loading libcurl and OpenSSL included,
        timed by spawn as a user's shell would run it."""
        output = WORK / "curl-output"
        command = [str(TOOLS / "spawn"), str(output), shutil.which("curl"), "-q", "-sS", "-o", "/dev/null",
                   "--proxy", f"http://127.0.0.1:{proxyPort or self.services.proxyPort}",
                   *self.trustSettings[trust][1], "-w", "%{time_total} %{http_code}", STATION_URL]
        done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        figures = dict(line.split() for line in done.stdout.splitlines())
        fields = output.read_text().split()
        if done.returncode != 0 or figures.get("status") != "0" or len(fields) != 2 or fields[1] != "200":
            raise RuntimeError(f"curl failed: {done.stdout} {fields} {done.stderr}")
        return {"fetch_ms": float(fields[0]) * 1000, "wall_ms": float(figures["wall_us"]) / 1000}

    def helperOnce(self, sandbox, proxyPort=None, helper=HOOKED_HELPER):
        """The fetch helper alone, started by spawn: its time from fork to exit and its peak RSS."""
        env = self.envFor(proxyPort=proxyPort)
        if not sandbox:
            env["RP_SANDBOX"] = "off"
        answerFile = WORK / "helper-answer"
        done = subprocess.run([str(TOOLS / "spawn"), str(answerFile), str(helper)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=True)
        figures = {key: float(value) for key, value in (line.split() for line in done.stdout.splitlines())}
        answer = answerFile.read_bytes()
        if (proxyPort is None) != answer.startswith(b"6:record,"):
            raise RuntimeError(f"the fetch helper answered {answer[:200]!r}")
        wall = figures["wall_us"] / 1000
        return {"fetch_ms": wall, "helper_ms": wall, "helper_maxrss_mib": figures["maxrss_kib"] / KiB}

    def helperRun(self, sandbox, proxyPort=None, helper=HOOKED_HELPER):
        return lambda: self.helperOnce(sandbox, proxyPort, helper)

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
