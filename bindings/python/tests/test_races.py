"""Watches changed from several threads and from callbacks at once, and exit
with threads still reading; each in a fresh interpreter, bounded in time,
that must end alive and give back every descriptor."""

import textwrap

import pytest

from conftest import run_python

# Shared by the scenarios: an input toggled by a thread, a clock, and the
# check that ends every run. Each scenario runs at least `least` seconds,
# then until its callbacks have run `calls` times (a busy machine may starve
# the poll thread), and at most `most` seconds.
PRELUDE = """
import gc, os, random, threading, time, warnings, lineio
warnings.simplefilter("ignore", ResourceWarning)
state = os.environ["IOSIM_DIR"]
least, most, wanted = 2.0, 60.0, 20
calls = [0]
stop = threading.Event()

def descriptors():
    return len(os.listdir("/proc/self/fd"))

def toggle():
    level = 0
    while not stop.is_set():
        level ^= 1
        with open(state + "/x", "w") as out:
            out.write(f"{level}\\n")
        os.rename(state + "/x", state + "/dio.in0")
        time.sleep(0.001)  # paces the edges; nothing waits on it

def run(*loops):
    threads = [threading.Thread(target=loop) for loop in (toggle,) + loops]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    while True:
        elapsed = time.monotonic() - start
        if elapsed > most or (elapsed > least and calls[0] >= wanted):
            break
        time.sleep(0.01)
    stop.set()
    for thread in threads:
        thread.join()
    for port in range(4):
        lineio.unwatch(port)
    gc.collect()

def end(before):
    # The poll thread may be finishing a read as the last watch goes.
    deadline = time.monotonic() + 10
    while descriptors() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("alive", calls[0] >= wanted, descriptors() - before, lineio._lineio.open_queues())

def counted(event):
    calls[0] += 1

def hold():
    # A watch lives a moment, so that events reach it and an unwatch from
    # another thread lands anywhere in a delivery; unwatched at once, a
    # watch often sees no edge at all and the run starves.
    time.sleep(random.uniform(0, 0.003))

def rewatch(callback):
    # Watches input 0 unless another thread was quicker: an input has one callback.
    try:
        lineio.watch(0, callback)
    except ValueError:
        pass

lineio.watch(0, counted)  # the simulator's own descriptors, opened once
lineio.unwatch(0)
before = descriptors()
"""

SCENARIOS = {
    "two threads watch and unwatch one input": """
        def churn():
            while not stop.is_set():
                rewatch(counted)
                hold()
                lineio.unwatch(0)
        run(churn, churn)
    """,
    "a callback re-watches its input while a thread unwatches it": """
        def rewatching(event):
            counted(event)
            lineio.unwatch(0)
            rewatch(lambda event: counted(event) or lineio.unwatch(0) or rewatch(rewatching))
        def churn():
            while not stop.is_set():
                rewatch(rewatching)
                hold()
                lineio.unwatch(0)
        run(churn)
    """,
    "callbacks, watchers and threads all at once": """
        def rewatching(event):
            counted(event)
            lineio.unwatch(0)
            rewatch(rewatching)
            lineio.Watcher([0, 1]).close()
            if event.level == 1:
                lineio.unwatch(0)
        def churn():
            while not stop.is_set():
                rewatch(rewatching)
                hold()
                lineio.unwatch(0)
        def watchers():
            while not stop.is_set():
                with lineio.Watcher([0, 1]) as events:
                    events.read(timeout=0.001)
                lineio.Watcher([0])  # dropped unclosed: collected at once
        run(churn, churn, watchers)
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_watches_changed_at_once_from_threads_and_callbacks(sim, scenario):
    code = PRELUDE + textwrap.dedent(SCENARIOS[scenario]) + "end(before)\n"
    done = run_python(sim, code, timeout=180)
    assert (done.returncode, done.stdout, done.stderr) == (0, "alive True 0 0\n", "")


def test_exit_ends_a_thread_iterating_an_unclosed_watcher(sim):
    done = run_python(
        sim,
        """
        import os, threading, lineio
        events = lineio.Watcher([0])
        taken = threading.Event()
        def take():
            for event in events:
                taken.set()
            print("iteration ended")
        threading.Thread(target=take).start()
        # The thread is seen iterating before the main thread ends.
        with open(os.environ["IOSIM_DIR"] + "/x", "w") as out:
            out.write("1\\n")
        os.rename(os.environ["IOSIM_DIR"] + "/x", os.environ["IOSIM_DIR"] + "/dio.in0")
        assert taken.wait(30)
        print("main thread ends")
        """,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        "main thread ends\niteration ended\n",
        "",
    )
