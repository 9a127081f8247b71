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
import shutil
import sys

from measure import (ALBUM, ARTIST, BUILD, DROP_CACHES, RESULTS, SIZES, TYPICAL_TITLE, WORK, Bench, Services,
                     answerJson, build, freePort, log, makeTrust, titleOfSize)
from report import extraTables, farTable, machine, sandboxTable, table

# The round trips of the far-network rows.
ROUND_TRIPS_MS = [0, 50, 150]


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
            cold = {name: bench.coldRun(windows[name]) for name in ("program", "floor")}
            if bench.hasHelper:
                # The helper's own cold read, on an otherwise idle disk: the helper alone, refused at once by
                # a closed proxy port, from a cold page cache and from a warm one.
                closed = freePort()
                cold["helper, cold"] = bench.coldRun(bench.helperRun(True, closed, bench.helper))
                cold["helper, warm"] = bench.helperRun(True, closed, bench.helper)
            results["cold"] = bench.series(cold, options.runs)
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
            log(f"the program with and without -z now, {options.runs} runs each")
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
