"""What a Watcher holds and gives back, and the arguments it refuses."""

import gc
import math
import re
import select
import weakref

import pytest

import lineio
from conftest import eventually, open_descriptors, run_python


def input_is_polled(sim, port):
    """Whether the watcher still reads `port`: another input's watch makes
    polls happen, and a poll reads every watched input."""
    sim.clear_log()
    lineio.watch(3, lambda event: None)
    assert eventually(lambda: "port=3" in sim.log())
    polled = f"port={port}" in sim.log()
    lineio.unwatch(3)
    return polled


def test_closed_watchers_give_back_their_descriptors(sim):
    before = open_descriptors()
    for _ in range(200):
        lineio.Watcher([0]).close()
    with lineio.Watcher([1]):
        pass
    assert eventually(lambda: open_descriptors() == before)
    assert lineio._lineio.open_queues() == 0


def test_a_dropped_watcher_is_collected_with_a_resource_warning_and_stops_watching(sim):
    watcher = lineio.Watcher([0, 2])
    collected = weakref.ref(watcher)
    with pytest.warns(ResourceWarning, match=re.escape("unclosed <lineio.Watcher ports=[0, 2]")):
        del watcher
        gc.collect()
    assert collected() is None
    assert not input_is_polled(sim, 0)


@pytest.mark.parametrize(
    "prepare, ports, error",
    [
        (lambda sim: sim.switch("dio.refuse", True), [0], lineio.DeviceError),
        (lambda sim: sim.switch("dio.denied", True), [0, 1], PermissionError),
        # The first input reads, the second does not.
        (lambda sim: sim.write("dio.in3", "7\n"), [0, 3], lineio.DeviceError),
    ],
)
def test_a_watcher_that_fails_to_start_leaks_nothing(sim, prepare, ports, error):
    prepare(sim)
    before = open_descriptors()
    for _ in range(20):
        with pytest.raises(error):
            lineio.Watcher(ports)
    assert eventually(lambda: open_descriptors() == before)
    assert lineio._lineio.open_queues() == 0


def test_events_queued_before_close_can_still_be_read(sim):
    with lineio.Watcher([2]) as events:
        sim.set_input(2, 1)
        assert select.select([events], [], [], 10)[0] == [events]
    assert (events.closed, events.fileno()) == (True, -1)
    event = events.read()  # returns at once: nothing more can come
    assert (event.port, event.level) == (2, 1)
    assert events.read() is None
    assert list(events) == []
    events.close()  # again: nothing to do


WATCHER_REFUSALS = [
    (([0],), {"maxsize": 0}, ValueError, "maxsize must be 1 to 65536, got 0"),
    (([0],), {"maxsize": 65537}, ValueError, "maxsize must be 1 to 65536, got 65537"),
    (([0],), {"maxsize": 1.5}, TypeError, "maxsize must be an int, got float"),
    (([0],), {"poll_interval": 0.00005}, ValueError,
     "poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got 5e-05"),
    (([0],), {"poll_interval": 2}, ValueError,
     "poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got 2.0"),
    (([0],), {"poll_interval": "1ms"}, TypeError,
     "poll_interval must be a number of seconds or None, got str"),
    (([0, 1, 0],), {}, ValueError, "Watcher got port 0 twice"),
    (([],), {}, ValueError, "Watcher needs at least one port"),
    (("0",), {}, TypeError, "Watcher ports must be an int or a list of ints, got '0'"),
    ((None,), {}, TypeError, "Watcher ports must be an int or a list of ints, got None"),
    ((["1"],), {}, TypeError, "Watcher ports must be ints, got '1'"),
    (([4],), {}, ValueError, "port must be 0 to 3, got 4"),
    ((2**70,), {}, ValueError, f"port must be 0 to 3, got {2**70}"),
    (([0],), {"edges": "up"}, ValueError, "edges must be 'rising', 'falling' or 'both', got 'up'"),
    (([0],), {"hold_ms": 50}, ValueError, "hold_ms must be 0, or 40 to 3600000 in steps of 20"),
]


@pytest.mark.parametrize("args, keywords, error, message", WATCHER_REFUSALS)
def test_bad_watcher_arguments_name_the_rule(sim, args, keywords, error, message):
    with pytest.raises(error, match=re.escape(message)):
        lineio.Watcher(*args, **keywords)
    assert sim.log() == ""  # nothing reached the device


def test_a_refused_watcher_leaves_no_second_traceback(sim):
    """A half-made Watcher is collected quietly: nothing for sys.unraisablehook."""
    calls = [(args, keywords) for args, keywords, _, _ in WATCHER_REFUSALS]
    done = run_python(
        sim,
        f"""
        import gc, lineio
        for args, keywords in {calls!r}:
            try:
                lineio.Watcher(*args, **keywords)
            except (TypeError, ValueError):
                pass
            gc.collect()
        print("done")
        """,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")


@pytest.mark.parametrize("timeout", [math.nan, -math.nan])
def test_read_refuses_a_timeout_of_nan(sim, timeout):
    with lineio.Watcher([0]) as events:
        with pytest.raises(ValueError, match="timeout must be a number of seconds or None, got nan"):
            events.read(timeout=timeout)


def test_read_with_an_endless_timeout_waits_for_the_event(sim):
    with lineio.Watcher([0]) as events:
        sim.set_input(0, 1)
        assert events.read(timeout=math.inf).level == 1


def test_ctrl_c_ends_a_read_that_waits_for_ever(sim):
    done = run_python(
        sim,
        """
        import os, signal, threading, lineio
        with lineio.Watcher([0]) as events:
            try:
                threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                events.read()
            except KeyboardInterrupt:
                print("interrupted", events.closed)
        """,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted False\n", "")


@pytest.mark.parametrize("release", ["events.close()", "del events; gc.collect()"])
def test_a_forked_child_gives_back_its_copy_of_a_watcher(sim, release):
    """The parent's Watcher reads as closed in the child, and closing or
    dropping it there gives back the child's copy of its descriptor."""
    done = run_python(
        sim,
        f"""
        import gc, os, lineio
        events = lineio.Watcher([0])
        fd = events.fileno()
        pid = os.fork()
        if pid == 0:
            closed = events.closed
            {release}
            os._exit(0 if closed and not os.path.exists(f"/proc/self/fd/{{fd}}") else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), events.closed)
        events.close()
        """,
    )
    assert (done.returncode, done.stdout) == (0, "0 False\n")
