"""Callback latency of the Python module under the simulator: the time from a
simulated input change to the callback. Prints median and p99 in µs.

    py_latency.py EVENTS LATENCY_FILE
"""

import os
import random
import sys
import tempfile
import threading
import time

import lineio

events = int(sys.argv[1])
base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
state = tempfile.mkdtemp(prefix="py-latency.", dir=base)
os.environ["IOSIM_DIR"] = state
open(os.path.join(state, "nolog"), "w").close()


def set_input(level):
    scratch = os.path.join(state, "dio.in0.new")
    with open(scratch, "w") as out:
        out.write(f"{level}\n")
    changed = time.monotonic_ns()
    os.rename(scratch, os.path.join(state, "dio.in0"))
    return changed


set_input(0)
arrived = []
seen = threading.Semaphore(0)


def on_event(event):
    arrived.append(time.monotonic_ns())
    seen.release()


lineio.watch(0, on_event)
generator = random.Random(12345)
latencies = []
for i in range(events):
    changed = set_input((i + 1) % 2)
    seen.acquire()
    latencies.append((arrived[-1] - changed) / 1000)
    time.sleep(generator.uniform(0, 0.002))
lineio.unwatch(0)

with open(sys.argv[2], "w") as out:
    out.writelines(f"{latency}\n" for latency in latencies)
latencies.sort()
print(f"{latencies[len(latencies) // 2]:.1f} {latencies[int(0.99 * (len(latencies) - 1))]:.1f}")
for name in os.listdir(state):
    os.remove(os.path.join(state, name))
os.rmdir(state)
