#!/usr/bin/env python3
"""What --stats and --trace cost per node run, through the built engine.

A random tree of 1,000 nodes of the driver test plugin's pass step (each node
fed by a random earlier one) runs 201 iterations plain, with --stats and with
--trace, at each thread count given (default: 2 and the hardware threads);
each figure is the best of three processes.

  bench/recording_cost.py [BUILD_DIR] [THREADS ...]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

NODES = 1000
ITERATIONS = 201


def pipeline():
    rng = random.Random(42)
    nodes = [{"@id": "n0", "qv:nodeDefinition": {"@id": "qv:test/driver/SourceStep"}}]
    edges = []
    for i in range(1, NODES):
        nodes.append({"@id": f"n{i}", "qv:nodeDefinition": {"@id": "qv:test/driver/PassStep"}})
        edges.append({"qv:sourceNode": f"n{rng.randrange(i)}", "qv:sourcePortKey": "out",
                      "qv:targetNode": f"n{i}", "qv:targetPortKey": "qv:in"})
    return json.dumps({"@context": {"qv": "https://w3id.org/qv/qv#"},
                       "@graph": [{"@type": "qv:ProcessingPipeline", "qv:hasNode": nodes,
                                   "qv:hasConnection": edges}]})


def best_of_three(command):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, QV_ALLOW_DIRECT_ENGINE="1"))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    threads = [int(t) for t in sys.argv[2:]] or [2, os.cpu_count() or 2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    engine = os.path.join(build, "bin", "qv_pipeline_v2")
    catalog = os.path.join(root, "tests", "plugins", "test_plugins", "driver_steps.jsonld")
    with tempfile.TemporaryDirectory() as scratch:
        plugins = os.path.join(scratch, "plugins")
        os.mkdir(plugins)
        os.symlink(os.path.abspath(os.path.join(build, "test_plugins", "driver_steps.so")),
                   os.path.join(plugins, "driver_steps.so"))
        path = os.path.join(scratch, "p.jsonld")
        with open(path, "w") as out:
            out.write(pipeline())
        base = [engine, "--pipeline", path, "--steps", catalog, "--plugins", plugins,
                "--iterations", str(ITERATIONS)]
        runs = NODES * ITERATIONS
        print(f"{NODES} nodes, {ITERATIONS} iterations, best of 3 processes")
        print(f"{'threads':>7} {'plain s':>9} {'--stats s':>10} {'us/run':>7} "
              f"{'--trace s':>10} {'us/run':>7}")
        for count in threads:
            command = base + ["--engine-threads", str(count)]
            plain = best_of_three(command)
            stats = best_of_three(command + ["--stats"])
            trace = best_of_three(command + ["--trace", os.path.join(scratch, "t.json")])
            print(f"{count:>7} {plain:>9.3f} {stats:>10.3f} {(stats - plain) / runs * 1e6:>7.2f} "
                  f"{trace:>10.3f} {(trace - plain) / runs * 1e6:>7.2f}")


if __name__ == "__main__":
    main()
