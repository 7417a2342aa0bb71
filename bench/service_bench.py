#!/usr/bin/env python3
"""What the service side costs, measured through the command line.

1. Recording for the metrics: a 1,000-node chain of the demo plugin's steps,
   run ITERATIONS times back to back, with and without --metrics-listen (no
   one scrapes); the difference per node run. Also with --metrics-file, which
   renders and replaces the file after every iteration. At each thread count
   given (default: 2 and the hardware threads).
2. Scraping: the demo plugin's two-node pipeline at a 10 ms interval, its mean
   iteration time (from the engine's own histogram) alone, scraped every
   100 ms, and scraped every 100 ms beside a burst of 1,000 requests a second.

   bench/service_bench.py [build dir [threads ...]]   (default: build/; needs the examples built)
"""
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
THREADS = [int(t) for t in sys.argv[2:]] or [2, os.cpu_count() or 2]
ENGINE = os.path.join(BUILD, "bin", "qv_pipeline_v2")
PLUGINS = os.path.join(BUILD, "examples", "plugins")
ENV = dict(os.environ, QV_ALLOW_DIRECT_ENGINE="1")
NODES = 1000
ITERATIONS = 300
REPEATS = 7


def chain_pipeline(directory, nodes):
    items = [{"@id": "n0", "qv:nodeDefinition": {"@id": "qv:demo/ConstantSourceStep"},
              "qv:hasParameter": [{"qv:parameterName": "value", "qv:parameterValue": 1.0}]}]
    edges = []
    for i in range(1, nodes):
        items.append({"@id": f"n{i}", "qv:nodeDefinition": {"@id": "qv:demo/ScaleStep"},
                      "qv:hasParameter": [{"qv:parameterName": "factor", "qv:parameterValue": 1}]})
        edges.append({"qv:sourceNode": f"n{i - 1}", "qv:sourcePortKey": "out",
                      "qv:targetNode": f"n{i}", "qv:targetPortKey": "in"})
    doc = {"@context": {"qv": "https://w3id.org/qv/qv#"},
           "@graph": [{"@id": "urn:qv:bench", "@type": "qv:ProcessingPipeline",
                       "qv:hasStepsHeader": {"qv:stepsPath": "steps.jsonld"},
                       "qv:hasNode": items, "qv:hasConnection": edges}]}
    path = os.path.join(directory, f"chain{nodes}.jsonld")
    with open(path, "w") as out:
        json.dump(doc, out)
    return path


def run_seconds(pipeline, extra):
    start = time.perf_counter()
    subprocess.run([ENGINE, "--pipeline", pipeline, "--plugins", PLUGINS] + extra, env=ENV,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def recording_cost(work, threads):
    pipeline = chain_pipeline(work, NODES)
    base = ["--iterations", str(ITERATIONS), "--engine-threads", str(threads)]
    variants = {"plain": [], "listen": ["--metrics-listen", "127.0.0.1:0"],
                "file": ["--metrics-file", os.path.join(work, "m.prom")]}
    times = {name: [] for name in variants}
    for _ in range(REPEATS):  # alternating, so drift hits every variant alike
        for name, extra in variants.items():
            times[name].append(run_seconds(pipeline, base + extra))
    plain = statistics.median(times["plain"])
    print(f"1,000-node chain, {ITERATIONS} iterations, --engine-threads {threads}, "
          f"median of {REPEATS} runs:")
    print(f"  without metrics       {plain * 1e3:9.1f} ms  "
          f"({plain / ITERATIONS / NODES * 1e9:6.1f} ns per node run)")
    for name in ("listen", "file"):
        t = statistics.median(times[name])
        per_node = (t - plain) / ITERATIONS / NODES * 1e9
        label = "--metrics-listen" if name == "listen" else "--metrics-file"
        print(f"  {label:<21} {t * 1e3:9.1f} ms  ({per_node:+6.1f} ns per node run)")


def scrape(port, stop, period):
    while not stop.is_set():
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/metrics")
            connection.getresponse().read()
            connection.close()
        except OSError:
            pass
        stop.wait(period)


def mean_iteration(text):
    total = float(re.search(r"^qv_iteration_duration_seconds_sum (\S+)$", text, re.M).group(1))
    count = float(re.search(r"^qv_iteration_duration_seconds_count (\S+)$", text, re.M).group(1))
    return total / count


def scrape_impact(work):
    shutil.copy(os.path.join(ROOT, "examples", "pipeline.jsonld"), work)
    pipeline = os.path.join(work, "pipeline.jsonld")
    results = {"no scraper": [], "scraped every 100 ms": [], "100 ms + 1,000 requests/s": []}
    for _ in range(REPEATS):
        for name in results:
            metrics_file = os.path.join(work, "scrape.prom")
            engine = subprocess.Popen(
                [ENGINE, "--pipeline", pipeline, "--plugins", PLUGINS, "--iterations", "300",
                 "--interval", "0.01", "--metrics-listen", "127.0.0.1:0", "--metrics-file",
                 metrics_file], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                text=True)
            line = engine.stderr.readline()
            port = int(re.search(r":(\d+)/metrics", line).group(1))
            stop = threading.Event()
            threads = []
            if name != "no scraper":
                threads.append(threading.Thread(target=scrape, args=(port, stop, 0.1)))
            if name.startswith("100 ms +"):
                threads += [threading.Thread(target=scrape, args=(port, stop, 0.01))
                            for _ in range(10)]
            for t in threads:
                t.start()
            engine.wait()
            stop.set()
            for t in threads:
                t.join()
            with open(metrics_file) as f:
                results[name].append(mean_iteration(f.read()))
    print("Demo plugin pipeline, 300 iterations at 10 ms, mean iteration time, median of "
          f"{REPEATS} runs:")
    alone = statistics.median(results["no scraper"])
    for name, values in results.items():
        m = statistics.median(values)
        print(f"  {name:<27} {m * 1e6:8.1f} us  ({(m / alone - 1) * 100:+5.1f} %)")


def main():
    work = tempfile.mkdtemp()
    try:
        shutil.copy(os.path.join(ROOT, "examples", "steps.jsonld"), work)
        for threads in THREADS:
            recording_cost(work, threads)
        scrape_impact(work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
