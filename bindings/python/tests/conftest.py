"""Each test gets a fresh simulator state directory; the simulator itself is
preloaded into the interpreter by the test command."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import lineio


class Sim:
    """The simulated devices' state, as files in a directory."""

    def __init__(self, path):
        self.path = path

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text):
        # Whole, by rename: the poll thread never reads it half-written.
        scratch = self.file("." + name + ".new")
        with open(scratch, "w") as out:
            out.write(text)
        os.rename(scratch, self.file(name))

    def set_input(self, port, level):
        self.write(f"dio.in{port}", f"{level}\n")

    def change(self, port, level):
        """Sets an input and waits until a poll has read the new level."""
        self.clear_log()
        self.set_input(port, level)
        assert eventually(lambda: f"port={port} -> 0 level={level}" in self.log())

    def read(self, name):
        try:
            with open(self.file(name)) as source:
                return source.read()
        except FileNotFoundError:
            return ""

    def switch(self, name, on):
        if on:
            self.write(name, "")
        elif os.path.exists(self.file(name)):
            os.remove(self.file(name))

    def log(self):
        return self.read("log")

    def clear_log(self):
        self.switch("log", False)


def eventually(condition, timeout=10.0):
    """Awaits a condition with a generous bound instead of sleeping a guess."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def run_python(sim, code, timeout=60):
    """Runs code in a fresh interpreter under the simulator, on sim's state."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=dict(os.environ, IOSIM_DIR=sim.path),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def sim(tmp_path):
    os.environ["IOSIM_DIR"] = str(tmp_path)
    yield Sim(str(tmp_path))
    lineio._close_watchers()  # those a failed test left open
    for port in range(4):
        lineio.unwatch(port)
    del os.environ["IOSIM_DIR"]


@pytest.fixture
def poll_interval():
    """For a test that changes the process-wide poll interval: the default after it."""
    yield
    lineio.set_poll_interval(0.0001)
