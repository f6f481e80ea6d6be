"""Watchers freed only by the garbage collector, which runs at any allocation
of any thread, while the library delivers events to them, threads read them
and a callback runs. Prints "alive" when every thread ended and every queue
was given back; a deadlock ends it by the caller's time-out.

Run under the simulator, with IOSIM_DIR set, by the test suite and for each
other Python the module is built for.
"""

import gc
import os
import sys
import threading
import time
import warnings

import lineio

warnings.simplefilter("ignore", ResourceWarning)
gc.set_threshold(20, 2, 2)  # collections at short intervals, wherever they fall
state = os.environ["IOSIM_DIR"]
stop = threading.Event()
least, most, wanted = 2.0, 60.0, 100
taken = [0]


def toggle():
    level = 0
    while not stop.is_set():
        level ^= 1
        for port in (0, 1):
            with open(f"{state}/x", "w") as out:
                out.write(f"{level}\n")
            os.rename(f"{state}/x", f"{state}/dio.in{port}")
        time.sleep(0.001)  # paces the edges; nothing waits on it


def churn():
    """Watchers in reference cycles, left to the collector mid-delivery."""
    while not stop.is_set():
        events = lineio.Watcher([0, 1], maxsize=4)
        events.cycle = [events]
        events.read(timeout=0.002)


def reader(events):
    while not stop.is_set():
        if events.read(timeout=0.01) is not None:
            taken[0] += 1


def allocating(event):
    [object() for _ in range(50)]  # the collector may run on the callback's thread


def main():
    lineio.watch(0, allocating)
    kept = lineio.Watcher([0, 1])
    threads = [threading.Thread(target=loop) for loop in (toggle, churn, churn)]
    threads.append(threading.Thread(target=reader, args=(kept,)))
    start = time.monotonic()
    for thread in threads:
        thread.start()
    while True:
        elapsed = time.monotonic() - start
        if elapsed > most or (elapsed > least and taken[0] >= wanted):
            break
        time.sleep(0.01)
    stop.set()
    for thread in threads:
        thread.join(60)
    if any(thread.is_alive() for thread in threads) or taken[0] < wanted:
        print("stuck", taken[0])
        return 1
    kept.close()
    lineio.unwatch(0)
    gc.collect()
    if lineio._lineio.open_queues() != 0:
        print("left open", lineio._lineio.open_queues())
        return 1
    print("alive")
    return 0


sys.exit(main())
