"""Callbacks on the poll thread, Watcher queues, exit and fork."""

import asyncio
import multiprocessing
import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import lineio
from conftest import eventually


class Recorder:
    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def __call__(self, event):
        with self.lock:
            self.events.append(event)

    def has(self, count):
        return eventually(lambda: len(self.events) >= count)


def test_a_callback_gets_each_edge_with_its_fields(sim):
    recorder = Recorder()
    lineio.watch(2, recorder)
    before = time.monotonic_ns()
    sim.set_input(2, 1)
    assert recorder.has(1)
    sim.set_input(2, 0)
    assert recorder.has(2)
    rise, fall = recorder.events
    assert (rise.port, rise.kind, rise.level, rise.edge) == (2, "edge", 1, "rising")
    assert (fall.port, fall.kind, fall.level, fall.edge) == (2, "edge", 0, "falling")
    assert before <= rise.time_ns <= fall.time_ns <= time.monotonic_ns()
    assert repr(rise) == (
        f"Event(port=2, kind='edge', level=1, edge='rising', time_ns={rise.time_ns})"
    )


@pytest.mark.parametrize(
    "edges, hold_ms, changes, expected",
    [
        ("rising", 0, [1, 0, 1], [("edge", 1), ("edge", 1)]),
        ("falling", 0, [1, 0], [("edge", 0)]),
        ("both", 40, [1], [("held", 1)]),
    ],
)
def test_edges_and_holds_select_the_events(sim, edges, hold_ms, changes, expected):
    recorder = Recorder()
    lineio.watch(1, recorder, edges=edges, hold_ms=hold_ms)
    for level in changes:
        sim.change(1, level)
    assert recorder.has(len(expected))
    assert [(event.kind, event.level) for event in recorder.events] == expected


def test_a_failing_read_is_reported_once_and_its_recovery(sim):
    recorder = Recorder()
    lineio.watch(0, recorder)
    sim.switch("dio.refuse", True)
    assert recorder.has(1)
    assert eventually(lambda: sim.log().count("port=0 -> EIO") >= 10)
    sim.switch("dio.refuse", False)
    assert recorder.has(2)
    failed, resumed = recorder.events
    assert (failed.kind, failed.level, failed.edge) == ("read_failed", None, None)
    assert (resumed.kind, resumed.level, resumed.edge) == ("read_resumed", None, None)


def test_a_callback_unwatches_itself_after_one_event(sim):
    recorder = Recorder()

    def once(event):
        recorder(event)
        lineio.unwatch(event.port)

    lineio.watch(3, once)
    sim.set_input(3, 1)
    assert recorder.has(1)
    sim.clear_log()
    sim.set_input(3, 0)
    sim.set_input(1, 1)
    lineio.watch(1, lambda event: None)  # something polled, so a read of 3 would show
    assert eventually(lambda: "port=1" in sim.log())
    assert "port=3" not in sim.log()
    assert len(recorder.events) == 1


def test_an_exception_in_a_callback_reaches_unraisablehook_and_watching_goes_on(sim, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report))
    calls = Recorder()

    def failing(event):
        calls(event)
        raise RuntimeError(f"broken on {event.edge}")

    lineio.watch(0, failing)
    sim.set_input(0, 1)
    assert calls.has(1)
    sim.set_input(0, 0)
    assert calls.has(2)
    assert eventually(lambda: len(seen) == 2)
    assert str(seen[0].exc_value) == "broken on rising"
    assert seen[0].object is failing


def test_callbacks_and_other_threads_change_watches_without_deadlock(sim):
    """A callback that watches another port, against a thread that watches
    and unwatches: each call waits for the other only with the GIL released."""
    recorder = Recorder()

    def rewatching(event):
        recorder(event)
        lineio.watch(1, lambda event: None)

    lineio.watch(0, rewatching)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            lineio.watch(0, rewatching)
            lineio.unwatch(1)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for level in (1, 0, 1, 0, 1):
            sim.change(0, level)
    finally:
        stop.set()
        thread.join(timeout=20)
    assert not thread.is_alive()


def test_a_watcher_queues_events_for_select(sim):
    with lineio.Watcher([0, 2], edges="rising") as events:
        assert select.select([events], [], [], 0)[0] == []
        assert events.read(timeout=0.01) is None
        sim.set_input(2, 1)
        assert select.select([events], [], [], 10)[0] == [events]
        event = events.read()
        assert (event.port, event.edge) == (2, "rising")
        assert select.select([events], [], [], 0)[0] == []
        sim.set_input(0, 1)
        assert next(iter(events)).port == 0
    # Leaving the block removed the watches: no input is read any more.
    sim.clear_log()
    lineio.watch(1, lambda event: None)
    assert eventually(lambda: "port=1" in sim.log())
    assert "port=0" not in sim.log() and "port=2" not in sim.log()
    assert events.read(timeout=0) is None


def test_a_full_watcher_counts_what_it_drops(sim):
    with lineio.Watcher(1, maxsize=2) as events:
        for level in (1, 0, 1, 0, 1):
            sim.change(1, level)
        assert eventually(lambda: events.dropped == 3)
        assert [events.read(0).level, events.read(0).level, events.read(0)] == [1, 0, None]


def test_a_watcher_with_asyncio(sim):
    async def first_event():
        loop = asyncio.get_running_loop()
        with lineio.Watcher([3]) as events:
            ready = asyncio.Event()
            loop.add_reader(events.fileno(), ready.set)
            sim.set_input(3, 1)
            await asyncio.wait_for(ready.wait(), 10)
            loop.remove_reader(events.fileno())
            return events.read(timeout=0)

    event = asyncio.run(first_event())
    assert (event.port, event.level, event.kind) == (3, 1, "edge")


def run_python(sim, code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=dict(os.environ, IOSIM_DIR=sim.path),
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_exit_with_live_watches_and_a_busy_callback(sim):
    """The interpreter ends while the poll thread is calling into it."""
    done = run_python(
        sim,
        """
        import os, threading, time, lineio
        dir = os.environ["IOSIM_DIR"]
        calls = []
        def slow(event):
            calls.append(event)
            time.sleep(0.01)
        for port in range(4):
            lineio.watch(port, slow)
        for level in (1, 0) * 20:
            with open(dir + "/x", "w") as out:
                out.write(f"{level}\\n")
            os.rename(dir + "/x", dir + "/dio.in0")
            time.sleep(0.002)
        print("leaving", len(calls) > 0)
        """,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving True\n", "")


def watch_in_child(directory, results):
    os.environ["IOSIM_DIR"] = directory
    got = threading.Event()
    lineio.watch(1, lambda event: got.set())
    with open(directory + "/x", "w") as out:
        out.write("1\n")
    os.rename(directory + "/x", directory + "/dio.in1")
    results.put(got.wait(10))


def test_a_forked_child_watches_on_its_own(sim):
    parent = Recorder()
    lineio.watch(0, parent)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=watch_in_child, args=(sim.path, results))
    child.start()
    assert results.get(timeout=30) is True
    child.join(timeout=30)
    assert child.exitcode == 0
    # The child's change of input 1 never reached the parent's watch of input 0.
    assert parent.events == []


def test_a_poll_thread_that_cannot_start_raises_runtime_error(sim):
    done = subprocess.run(
        [sys.executable, "-c", "import lineio; lineio.watch(0, print)"],
        env=dict(os.environ, LD_PRELOAD=os.environ["LD_PRELOAD"] + ":" + os.environ["LINEIO_NO_THREADS"]),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stderr.endswith("RuntimeError: the watcher's poll thread could not be started\n")


def test_closing_a_watcher_leaves_a_watch_that_replaced_its_own(sim):
    recorder = Recorder()
    watcher = lineio.Watcher([0, 1])
    lineio.watch(1, recorder)
    watcher.close()
    sim.change(1, 1)
    assert recorder.has(1)
    sim.clear_log()
    sim.set_input(0, 1)
    assert eventually(lambda: "port=1" in sim.log())
    assert "port=0" not in sim.log()
