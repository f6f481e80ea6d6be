"""Callbacks on the poll thread, Watcher queues, several watches of one input,
exit and fork."""

import asyncio
import ctypes
import errno
import multiprocessing
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import lineio
from conftest import eventually, open_descriptors, run_python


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
    assert (rise.sequence, fall.sequence, rise.lost) == (1, 2, 0)
    assert repr(rise) == (
        f"Event(port=2, kind='edge', level=1, edge='rising', time_ns={rise.time_ns}, sequence=1)"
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
        lineio.unwatch(1)
        lineio.watch(1, lambda event: None)  # only this callback watches input 1

    lineio.watch(0, rewatching)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            lineio.unwatch(0)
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


def test_a_watcher_is_readable_exactly_while_a_read_returns_an_event(sim):
    """A loop that reads one event per wake-up, as a selectors or asyncio
    loop may, is woken once for each event queued."""
    with lineio.Watcher([0]) as events:
        for level in (1, 0, 1):
            sim.change(0, level)
        # A later reading of the input: the last change's event is queued.
        sim.clear_log()
        assert eventually(lambda: "port=0" in sim.log())
        got = []
        while len(got) < 3:
            assert select.select([events], [], [], 10)[0] == [events], got
            got.append(events.read(timeout=0))
        assert [event.level for event in got] == [1, 0, 1]
        assert select.select([events], [], [], 0)[0] == []
        assert events.read(timeout=0) is None


def test_a_full_watcher_counts_what_it_drops_and_says_so_in_the_stream(sim):
    with lineio.Watcher(1, maxsize=2) as events:
        for level in (1, 0, 1, 0, 1):
            sim.change(1, level)
        assert eventually(lambda: events.dropped == 3)
        got = list(iter(lambda: events.read(0), None))
        assert [(event.kind, event.level, event.sequence, event.lost) for event in got] == [
            ("edge", 1, 1, 0),
            ("edge", 0, 2, 0),
            ("lost", None, 5, 3),
        ]
        assert repr(got[2]) == (
            f"Event(port=None, kind='lost', level=None, edge=None, time_ns={got[2].time_ns}, "
            "sequence=5, lost=3)"
        )
        sim.change(1, 0)  # room again: the next event follows the loss
        after = events.read(10)
        assert (after.kind, after.level, after.sequence, events.dropped) == ("edge", 0, 6, 3)


def test_a_callback_that_falls_behind_hears_of_the_loss(sim):
    release = threading.Event()
    recorder = Recorder()

    def slow(event):
        recorder(event)
        release.wait(30)

    lineio.watch(0, slow, maxsize=1)
    sim.change(0, 1)
    assert recorder.has(1)  # now busy: one change waits, the next do not fit
    for level in (0, 1, 0):
        sim.change(0, level)
    release.set()
    assert recorder.has(3)
    assert [(event.kind, event.sequence, event.lost) for event in recorder.events] == [
        ("edge", 1, 0),
        ("edge", 2, 0),
        ("lost", 4, 2),
    ]


def test_a_watcher_with_asyncio_and_fileno(sim):
    """The README's pattern: the reader goes before the Watcher closes, so the
    next Watcher's descriptor, often the same number, is watched afresh."""

    async def first_event(port, level):
        loop = asyncio.get_running_loop()
        with lineio.Watcher([port]) as events:
            ready = asyncio.Event()
            loop.add_reader(events.fileno(), ready.set)
            try:
                sim.set_input(port, level)
                await asyncio.wait_for(ready.wait(), 10)
                return events.read(timeout=0)
            finally:
                loop.remove_reader(events.fileno())

    async def three():
        return [await first_event(3, level) for level in (1, 0, 1)]

    got = asyncio.run(three())
    assert [(event.port, event.level, event.kind) for event in got] == [
        (3, 1, "edge"),
        (3, 0, "edge"),
        (3, 1, "edge"),
    ]


def test_async_for_takes_events_on_the_running_loop(sim):
    before = open_descriptors()

    async def iterate(port, levels):
        got = []
        with lineio.Watcher([port]) as events:
            asyncio.get_running_loop().call_soon(sim.set_input, port, levels[0])
            async for event in events:
                got.append(event.level)
                if len(got) == len(levels):
                    break
                sim.set_input(port, levels[len(got)])
        return got

    async def twice():
        return [await iterate(1, [1, 0, 1]), await iterate(1, [0])]

    assert asyncio.run(twice()) == [[1, 0, 1], [0]]
    assert open_descriptors() == before  # every reader and its descriptor gone


def test_async_for_ends_when_the_watcher_closes_or_the_task_is_cancelled(sim):
    before = open_descriptors()

    async def scenario():
        closed_by_task = lineio.Watcher([0])
        cancelled = lineio.Watcher([1])
        closed_by_thread = lineio.Watcher([2])

        async def drain(events):
            return [event async for event in events]

        sim.set_input(0, 1)
        assert (await closed_by_task.__anext__()).level == 1
        draining = [asyncio.create_task(drain(events))
                    for events in (closed_by_task, cancelled, closed_by_thread)]
        await asyncio.sleep(0)  # each task now waits on the loop
        closed_by_task.close()
        closer = threading.Thread(target=closed_by_thread.close)
        closer.start()
        draining[1].cancel()
        done = await asyncio.wait_for(asyncio.gather(*draining, return_exceptions=True), 10)
        closer.join()
        cancelled.close()
        return done

    first, second, third = asyncio.run(scenario())
    assert (first, type(second), third) == ([], asyncio.CancelledError, [])
    assert open_descriptors() == before


def test_callbacks_run_on_a_thread_of_the_module_while_the_poll_thread_goes_on(sim):
    """A callback that blocks holds up only the other callbacks: the library's
    poll thread runs no Python code and goes on filling every queue."""
    release = threading.Event()
    threads = []

    def blocking(event):
        threads.append(threading.current_thread().name)
        release.wait(30)

    lineio.watch(0, blocking)
    with lineio.Watcher([1]) as events:
        sim.change(0, 1)
        assert eventually(lambda: threads == ["lineio callbacks"])
        for level in (1, 0, 1):
            sim.change(1, level)
            assert events.read(10).level == level
    release.set()


def toggler(sim, changes, on_signal=False):
    """A process that makes `changes` changes of input 0, each read by the
    poll thread before the next, with no simulator of its own; with
    on_signal, it says "ready" and waits for SIGUSR1 first."""
    code = f"""
import os, signal, sys, time
state = {sim.path!r}
def log():
    try:
        with open(state + "/log") as source:
            return source.read()
    except FileNotFoundError:
        return ""
if {on_signal!r}:
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGUSR1}})
    print("ready", flush=True)
    signal.sigwait({{signal.SIGUSR1}})
for level in [1, 0] * {changes // 2}:
    with open(state + "/x", "w") as out:
        out.write(f"{{level}}\\n")
    os.rename(state + "/x", state + "/dio.in0")
    deadline = time.monotonic() + 30
    while f"port=0 -> 0 level={{level}}" not in log():
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.001)
    os.remove(state + "/log")
"""
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    output = subprocess.PIPE if on_signal else None
    return subprocess.Popen([sys.executable, "-c", code], env=environment, stdout=output, text=True)


# The C library's calls through ctypes.PyDLL keep the GIL. Looked up once,
# here: a first look-up may let the GIL go.
LIBC = ctypes.PyDLL(None)
KILL = LIBC.kill
WAITPID = LIBC.waitpid


def wait_holding_the_gil(child):
    """Waits for the child without letting the GIL go; its status."""
    status = ctypes.c_int()
    assert WAITPID(child.pid, ctypes.byref(status), 0) == child.pid
    child.returncode = os.waitstatus_to_exitcode(status.value)
    return child.returncode


def test_events_made_while_a_thread_holds_the_gil_all_arrive(sim):
    """The main thread holds the GIL in one C call while another process
    makes 20 changes, each read by the poll thread before the next."""
    changes = 20
    recorder = Recorder()
    lineio.watch(0, recorder)
    with lineio.Watcher([0]) as events:
        sim.clear_log()
        assert wait_holding_the_gil(toggler(sim, changes)) == 0
        got = [events.read(10) for _ in range(changes)]
    assert [event.level for event in got] == [1, 0] * (changes // 2)
    assert [event.sequence for event in got] == list(range(1, changes + 1))
    assert recorder.has(changes)
    assert [event.level for event in recorder.events] == [1, 0] * (changes // 2)


def test_a_close_while_the_reader_waits_for_the_gil_keeps_the_order(sim):
    """The reader has taken the first event from the library and waits for
    the GIL, which the main thread keeps while the other events come and it
    closes the Watcher: the reader still gets every event in order."""
    changes = 10
    helper = toggler(sim, changes, on_signal=True)
    assert helper.stdout.readline() == "ready\n"
    events = lineio.Watcher([0])
    got = []

    def read_all():
        got.extend(event.sequence for event in events)

    reader = threading.Thread(target=read_all)
    interval = sys.getswitchinterval()
    # The reader gives the GIL up only in its read's wait for the library's
    # events, so the main thread runs on only once the reader waits there.
    sys.setswitchinterval(1000)
    try:
        reader.start()
        assert KILL(helper.pid, signal.SIGUSR1) == 0
        status = wait_holding_the_gil(helper)
        events.close()
    finally:
        sys.setswitchinterval(interval)
    reader.join(30)
    helper.stdout.close()
    assert (status, got) == (0, list(range(1, changes + 1)))


def test_a_watcher_collected_while_events_arrive_never_blocks_the_delivery(sim):
    done = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "gc_stress.py")],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "alive\n", "")


def test_exit_with_live_watches_and_a_busy_callback(sim):
    """The interpreter ends while the poll thread is calling into it."""
    done = run_python(
        sim,
        """
        import os, time, lineio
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


def test_a_child_forked_by_a_callback_ends_when_the_callback_returns(sim):
    # The child's only thread is the poll thread that forked; once the
    # callback returns it ends, and with it the child, as a forked thread would.
    done = run_python(
        sim,
        """
        import os, time, lineio
        forked = []
        def fork(event):
            pid = os.fork()
            if pid != 0:
                forked.append(pid)
        lineio.watch(0, fork)
        with open(os.environ["IOSIM_DIR"] + "/x", "w") as out:
            out.write("1\\n")
        os.rename(os.environ["IOSIM_DIR"] + "/x", os.environ["IOSIM_DIR"] + "/dio.in0")
        deadline = time.monotonic() + 30
        while not forked and time.monotonic() < deadline:
            time.sleep(0.001)
        lineio.unwatch(0)
        ended = 0
        while not ended and time.monotonic() < deadline:
            ended, status = os.waitpid(forked[0], os.WNOHANG)
            time.sleep(0.001)
        if not ended:
            os.kill(forked[0], 9)
            os.waitpid(forked[0], 0)
        print("ended" if ended else "still running", flush=True)
        """,
    )
    assert done.stdout == "ended\n", done.stderr


def test_a_forked_child_holds_none_of_its_parents_callback_descriptors(sim):
    """Each generation of forks holds its own callbacks' wake-up and nothing
    of its parent's: no descriptor piles up from one to the next."""
    done = run_python(
        sim,
        """
        import os, lineio
        def eventfds():
            found = set()
            for name in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink("/proc/self/fd/" + name) == "anon_inode:[eventfd]":
                        found.add(int(name))
                except FileNotFoundError:  # the listing's own descriptor
                    pass
            return found
        lineio.watch(0, print)  # the callbacks' thread runs, reading a queue
        parents = eventfds()
        for generation in (1, 2):
            pid = os.fork()
            if pid:
                os.waitpid(pid, 0)
                break
            mine = eventfds()
            print(generation, sorted(mine & parents), len(mine), flush=True)
            parents = mine
        if generation > 1 or pid == 0:
            os._exit(0)
        """,
    )
    assert done.stdout == "1 [] 1\n2 [] 1\n", done.stderr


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


def test_a_forked_child_watches_an_input_its_parent_watches(sim):
    with lineio.Watcher([1]):
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        child = context.Process(target=watch_in_child, args=(sim.path, results))
        child.start()
        assert results.get(timeout=30) is True
        child.join(timeout=30)
    assert child.exitcode == 0


def test_two_watchers_and_a_callback_each_hear_every_event_of_an_input(sim):
    recorder = Recorder()
    with lineio.Watcher([0]) as first, lineio.Watcher([1, 0]) as second:
        lineio.watch(0, recorder)
        for level in (1, 0):
            sim.change(0, level)
        assert recorder.has(2)
        for events in (first, second):
            assert [(event.port, event.edge) for event in (events.read(10), events.read(10))] == [
                (0, "rising"),
                (0, "falling"),
            ]
    assert [(event.port, event.edge) for event in recorder.events] == [
        (0, "rising"),
        (0, "falling"),
    ]


def test_watches_of_one_input_choose_their_edges(sim):
    with (
        lineio.Watcher([1], edges="rising") as rising,
        lineio.Watcher([1], edges="falling") as falling,
        lineio.Watcher([1]) as both,
    ):
        for level in (1, 0, 1):
            sim.change(1, level)
        assert [both.read(10).edge for _ in range(3)] == ["rising", "falling", "rising"]
        assert [rising.read(10).edge for _ in range(2)] == ["rising", "rising"]
        assert falling.read(10).edge == "falling"
        assert (rising.read(0), falling.read(0)) == (None, None)


def test_watches_of_one_input_judge_their_own_hold_times(sim):
    recorder = Recorder()
    lineio.watch(2, recorder, hold_ms=40)
    with lineio.Watcher([2]) as at_once, lineio.Watcher([3, 2], edges="rising", hold_ms=60) as held:
        sim.set_input(2, 1)
        assert (at_once.read(10).kind, held.read(10).kind, recorder.has(1)) == (
            "edge",
            "held",
            True,
        )
        assert [(event.kind, event.level) for event in recorder.events] == [("held", 1)]


def test_a_second_callback_for_an_input_is_refused_until_unwatch(sim):
    first, second = Recorder(), Recorder()
    lineio.watch(1, first)
    for callback in (first, second):
        with pytest.raises(ValueError, match=re.escape("input 1 already has a callback; unwatch(1) first")):
            lineio.watch(1, callback, hold_ms=40)
    sim.change(1, 1)
    assert first.has(1)
    lineio.unwatch(1)
    lineio.watch(1, second)
    sim.change(1, 0)
    assert second.has(1)
    assert ([event.level for event in first.events], [event.level for event in second.events]) == (
        [1],
        [0],
    )


def test_unwatch_removes_the_callback_and_leaves_the_watchers(sim):
    recorder = Recorder()
    with lineio.Watcher([3]) as events:
        lineio.watch(3, recorder)
        lineio.unwatch(3)
        sim.set_input(3, 1)
        assert events.read(10).level == 1
    assert recorder.events == []


@pytest.mark.parametrize(
    "switch, content, error, reported",
    [
        ("dio.refuse", "", errno.EIO, None),
        ("dio.denied", "", errno.EACCES, None),
        ("dio.missing", "", errno.ENOENT, None),
        ("dio.odd", "7\n", errno.EIO, 7),
    ],
)
def test_a_failed_read_reaches_every_watch_with_its_errno(sim, switch, content, error, reported):
    recorder = Recorder()
    with lineio.Watcher([0], edges="rising") as events:
        lineio.watch(0, recorder, edges="falling")
        sim.write(switch, content)
        failed = events.read(10)
        assert recorder.has(1)
        sim.switch(switch, False)
        resumed = events.read(10)
        assert recorder.has(2)
    for got in (recorder.events, [failed, resumed]):
        assert [(event.kind, event.errno, event.reported_level, event.level) for event in got] == [
            ("read_failed", error, reported, None),
            ("read_resumed", None, None, None),
        ]
    shown = "" if reported is None else f", reported_level={reported}"
    assert repr(failed) == (
        f"Event(port=0, kind='read_failed', level=None, edge=None, time_ns={failed.time_ns}, "
        f"errno={error}{shown}, sequence=1)"
    )


def test_events_arrive_at_a_long_poll_interval(sim, poll_interval):
    lineio.set_poll_interval(0.05)
    with lineio.Watcher([1]) as events:
        sim.set_input(1, 1)
        event = events.read(10)
    assert (event.port, event.kind, event.level) == (1, "edge", 1)
