"""The Python module on the library's event queues, under the simulator
(preloaded; state in /dev/shm, log off).

    py_queue.py latency INTERVAL_US EVENTS LATENCY_FILE
        From a change of input 0, made at a random moment, to the return of
        Watcher.read() in the thread that made it, at the given poll
        interval. Prints the median and p99 in µs.

    py_queue.py delivered CHANGES PERIOD_MS INTERVAL_US
        Another process makes CHANGES changes of input 0, PERIOD_MS apart,
        while a Python thread keeps the interpreter busy; a Watcher read by
        the main thread and a callback count what reaches them, both asking
        for the poll interval given. Prints the changes made, those the
        library's poll thread saw (changes of level between its reads, from
        the simulator's log), the edges the Watcher got, those the callback
        got and the events lost to a full queue.
"""

import ctypes
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import lineio

base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
state = tempfile.mkdtemp(prefix="py-queue.", dir=base)
os.environ["IOSIM_DIR"] = state
open(os.path.join(state, "nolog"), "w").close()


def prepare_input(level):
    with open(os.path.join(state, "dio.in0.new"), "w") as out:
        out.write(f"{level}\n")


def change_input():
    """Makes the prepared level the input's, in one step; returns its time."""
    changed = time.monotonic_ns()
    os.rename(os.path.join(state, "dio.in0.new"), os.path.join(state, "dio.in0"))
    return changed


def set_input(level):
    prepare_input(level)
    return change_input()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[int(fraction * (len(ordered) - 1))]


def latency(interval_us, events, path):
    set_input(0)
    latencies = []
    with lineio.Watcher([0], poll_interval=interval_us / 1e6) as watcher:
        # This thread's pauses must not wake on the poll thread's timer ticks,
        # or every change would land just before a read (PR_SET_TIMERSLACK).
        ctypes.CDLL(None, use_errno=True).prctl(29, 1, 0, 0, 0)
        generator = random.Random(12345)
        prepare_input(1)
        for i in range(events):
            changed = change_input()
            event = watcher.read(10)
            arrived = time.monotonic_ns()
            if event is None or event.kind != "edge":
                sys.exit(f"change {i}: got {event!r}")
            latencies.append((arrived - changed) / 1000)
            # The next level is written before the pause: after it, only the
            # rename, so a poll that the pause's wake-up brings along (the
            # poll thread's timer slack) meets the change made, as in C.
            prepare_input((i + 2) % 2)
            time.sleep(generator.uniform(0, 2 * interval_us / 1e6))
    with open(path, "w") as out:
        out.writelines(f"{value}\n" for value in latencies)
    print(f"{percentile(latencies, 0.5):.1f} {percentile(latencies, 0.99):.1f}")


# Each level is kept at least PERIOD_MS: a late wake-up of this process on a
# busy machine delays the next change, never brings two closer.
CHANGER = """
import os, sys, time
state, changes, period = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]) / 1000
time.sleep(0.2)
for i in range(changes):
    with open(state + "/x", "w") as out:
        out.write(f"{(i + 1) % 2}\\n")
    os.rename(state + "/x", state + "/dio.in0")
    time.sleep(period)
"""


def delivered(changes, period_ms, interval_us):
    set_input(0)
    os.remove(os.path.join(state, "nolog"))  # the log shows what the poll thread read
    stop = threading.Event()
    called = [0]

    def busy():
        while not stop.is_set():
            sum(i * i for i in range(1000))

    def on_event(event):
        if event.kind == "edge":
            called[0] += 1

    lineio.watch(0, on_event, poll_interval=interval_us / 1e6)
    got = 0
    with lineio.Watcher([0], poll_interval=interval_us / 1e6) as watcher:
        spinner = threading.Thread(target=busy)
        spinner.start()
        environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        changer = subprocess.Popen(
            [sys.executable, "-c", CHANGER, state, str(changes), str(period_ms)], env=environment
        )
        deadline = None
        while True:
            event = watcher.read(0.1)
            if event is not None and event.kind == "edge":
                got += 1
            if deadline is None and changer.poll() is not None:
                deadline = time.monotonic() + 2  # what was made reaches the reader
            if deadline is not None and (time.monotonic() > deadline or got == changes):
                break
        while called[0] < got and time.monotonic() < deadline + 2:
            time.sleep(0.01)
        stop.set()
        spinner.join()
        lost = watcher.dropped
    lineio.unwatch(0)
    print(changes, seen_by_library(), got, called[0], lost)


def seen_by_library():
    levels = [line.rsplit("level=", 1)[1] for line in open(os.path.join(state, "log"))
              if "ioctl /dev/dio 17 port=0 -> 0 level=" in line]
    return sum(1 for before, after in zip(levels, levels[1:]) if before != after)


def main():
    try:
        if sys.argv[1] == "latency":
            latency(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        else:
            delivered(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    finally:
        for name in os.listdir(state):
            os.remove(os.path.join(state, name))
        os.rmdir(state)


main()
