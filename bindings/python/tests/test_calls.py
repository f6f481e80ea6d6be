"""The device calls, the poll interval and their errors."""

import errno
import math
import os
import pydoc
import re

import pytest

import lineio
from conftest import run_python


def test_reads_and_writes_reach_the_device(sim):
    sim.set_input(2, 1)
    assert lineio.read_input(2) == 1
    assert lineio.read_input(0) == 0
    lineio.write_output(3, 1)
    assert sim.read("dio.out3") == "1\n"
    assert lineio.read_output(3) == 1
    lineio.write_output(3, 0)
    assert lineio.read_output(3) == 0


def test_all_four_are_read_through_one_open(sim):
    for port, level in enumerate((1, 0, 0, 1)):
        sim.set_input(port, level)
        sim.write(f"dio.out{port}", f"{1 - level}\n")
    sim.clear_log()
    assert lineio.read_inputs() == (1, 0, 0, 1)
    assert lineio.read_outputs() == (0, 1, 1, 0)
    assert sim.log().count("open /dev/dio") == 2


@pytest.mark.parametrize(
    "switch, content, call, message",
    [
        ("dio.refuse", "", lineio.read_inputs, "inputs 0-3: [Errno 5] Input/output error: '/dev/dio'"),
        ("dio.denied", "", lineio.read_outputs,
         "outputs 0-3: [Errno 13] Permission denied: '/dev/dio'"),
        ("dio.in2", "7\n", lineio.read_inputs,
         "input 2: [Errno 5] Input/output error: '/dev/dio' reported level 7"),
    ],
)
def test_reading_all_four_says_what_failed(sim, switch, content, call, message):
    sim.write(switch, content)
    with pytest.raises(lineio.DeviceError, match=re.escape(message)):
        call()


@pytest.mark.parametrize(
    "call, args, error, message",
    [
        (lineio.read_input, (4,), ValueError, "port must be 0 to 3, got 4"),
        (lineio.read_input, (-1,), ValueError, "port must be 0 to 3, got -1"),
        (lineio.read_output, (7,), ValueError, "port must be 0 to 3, got 7"),
        (lineio.write_output, (4, 1), ValueError, "port must be 0 to 3, got 4"),
        (lineio.write_output, (0, 2), ValueError, "level must be 0 or 1, got 2"),
        (lineio.read_input, ("0",), TypeError, ""),
        (lineio.watch, (4, print), ValueError, "port must be 0 to 3, got 4"),
        (lineio.watch, (0, 5), TypeError, "callback must be callable"),
        (lineio.watch, (0, print, "up"), ValueError,
         "edges must be 'rising', 'falling' or 'both', got 'up'"),
        (lineio.watch, (0, print, "both", 50), ValueError,
         "hold_ms must be 0, or 40 to 3600000 in steps of 20, got 50"),
        (lineio.watch, (0, print, "both", 20), ValueError,
         "hold_ms must be 0, or 40 to 3600000 in steps of 20, got 20"),
        (lineio.watch, (0, print, "both", -40), ValueError,
         "hold_ms must be 0, or 40 to 3600000 in steps of 20, got -40"),
        (lineio.unwatch, (9,), ValueError, "port must be 0 to 3, got 9"),
        (lineio.read_input, (2**70,), ValueError, f"port must be 0 to 3, got {2**70}"),
        (lineio.read_output, (-(2**70),), ValueError, f"port must be 0 to 3, got {-(2**70)}"),
        (lineio.read_input, (1.0,), TypeError, "port must be an int, got float"),
        (lineio.write_output, (0, 2**70), ValueError, f"level must be 0 or 1, got {2**70}"),
        (lineio.watch, (0, print, "both", 2**70), ValueError,
         f"hold_ms must be 0, or 40 to 3600000 in steps of 20, got {2**70}"),
        (lineio.unwatch, (2**64,), ValueError, f"port must be 0 to 3, got {2**64}"),
        (lineio.watch, (1.0, print), TypeError, "port must be an int, got float"),
        (lineio.watch, (0, print, "both", 0, 0), ValueError, "maxsize must be 1 to 65536, got 0"),
        (lineio.watch, (0, print, "both", 0, 70000), ValueError,
         "maxsize must be 1 to 65536, got 70000"),
        (lineio.watch, (0, print, "both", 0, 16, 1.5), ValueError,
         "poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got 1.5"),
        (lineio.watch, (0, print, "both", 0, 16, 0), ValueError,
         "poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got 0.0"),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_bad_arguments_name_the_rule(sim, call, args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(*args)
    assert sim.log() == ""  # nothing reached the device


@pytest.mark.parametrize(
    "switch, content, call, args, error, kind, line",
    [
        ("dio.refuse", "", lineio.read_input, (0,), errno.EIO, lineio.DeviceError, "input 0"),
        ("dio.refuse", "", lineio.read_output, (1,), errno.EIO, lineio.DeviceError, "output 1"),
        ("dio.refuse", "", lineio.write_output, (2, 1), errno.EIO, lineio.DeviceError, "output 2"),
        ("dio.missing", "", lineio.read_input, (3,), errno.ENOENT, FileNotFoundError, "input 3"),
        ("dio.denied", "", lineio.write_output, (0, 0), errno.EACCES, PermissionError, "output 0"),
        ("dio.denied", "", lineio.read_output, (3,), errno.EACCES,
         lineio.DevicePermissionError, "output 3"),
        ("dio.missing", "", lineio.read_input, (1,), errno.ENOENT,
         lineio.DeviceNotFoundError, "input 1"),
        ("dio.odd", "7\n", lineio.read_input, (0,), errno.EIO, lineio.DeviceError, "input 0"),
        ("dio.refuse", "", lineio.watch, (1, print), errno.EIO, lineio.DeviceError, "input 1"),
        ("dio.denied", "", lineio.watch, (2, print), errno.EACCES, PermissionError, "input 2"),
        ("dio.missing", "", lineio.Watcher, ([3],), errno.ENOENT, FileNotFoundError, "input 3"),
        # The input that fails is named, not the first one asked for.
        ("dio.in3", "7\n", lineio.Watcher, ([0, 3],), errno.EIO, lineio.DeviceError, "input 3"),
        ("dio.in1", "7\n", lineio.watch, (1, print), errno.EIO, lineio.DeviceError, "input 1"),
    ],
)
def test_device_failures_say_why(sim, switch, content, call, args, error, kind, line):
    sim.write(switch, content)
    with pytest.raises(kind) as raised:
        call(*args)
    assert isinstance(raised.value, lineio.DeviceError)
    assert (raised.value.errno, raised.value.strerror) == (error, os.strerror(error))
    assert (raised.value.filename, raised.value.line) == ("/dev/dio", line)
    assert str(raised.value).startswith(line + ": [Errno ")


@pytest.mark.parametrize(
    "switch, content, call, message",
    [
        ("dio.denied", "", lambda: lineio.read_input(0),
         "input 0: [Errno 13] Permission denied: '/dev/dio'"),
        ("dio.odd", "7\n", lambda: lineio.read_output(2),
         "output 2: [Errno 5] Input/output error: '/dev/dio' reported level 7"),
        ("dio.refuse", "", lambda: lineio.write_output(1, 1),
         "output 1: [Errno 5] Input/output error: '/dev/dio'"),
    ],
)
def test_device_error_messages(sim, switch, content, call, message):
    sim.write(switch, content)
    with pytest.raises(lineio.DeviceError) as raised:
        call()
    assert str(raised.value) == message


def test_the_default_poll_interval_is_100_microseconds(sim):
    done = run_python(sim, "import lineio; print(lineio.poll_interval())")
    assert (done.returncode, done.stdout, done.stderr) == (0, "0.0001\n", "")


@pytest.mark.parametrize(
    "seconds, kept",
    [(0.0001, 0.0001), (1, 1.0), (0.01, 0.01), (0.0012344, 0.001234), (True, 1.0)],
)
def test_poll_intervals_are_kept_to_the_microsecond(sim, poll_interval, seconds, kept):
    lineio.set_poll_interval(seconds)
    assert lineio.poll_interval() == kept


@pytest.mark.parametrize(
    "seconds, shown",
    [
        (0.0000999, "9.99e-05"),
        (1.000001, "1.000001"),
        (0, "0.0"),
        (-1, "-1.0"),
        (math.nan, "nan"),
        (math.inf, "inf"),
        (2**70, "1.1805916207174113e+21"),
    ],
)
def test_poll_intervals_outside_100_us_to_1_s_are_refused(sim, poll_interval, seconds, shown):
    lineio.set_poll_interval(0.02)
    message = f"poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got {shown}"
    with pytest.raises(ValueError, match=re.escape(message)):
        lineio.set_poll_interval(seconds)
    assert lineio.poll_interval() == 0.02


def test_a_poll_interval_that_is_no_number_is_a_type_error(sim, poll_interval):
    with pytest.raises(TypeError):
        lineio.set_poll_interval("1ms")


def test_help_documents_every_call():
    text = pydoc.render_doc(lineio, renderer=pydoc.plaintext)
    for name in ("read_input", "read_output", "read_inputs", "read_outputs", "write_output",
                 "watch", "unwatch", "Watcher", "async for", "lost",
                 "Event", "DeviceError", "DevicePermissionError", "DeviceNotFoundError",
                 "set_poll_interval", "poll_interval", "sys.unraisablehook", "ResourceWarning"):
        assert name in text, name


def test_the_package_ships_its_type_stubs():
    directory = os.path.dirname(lineio.__file__)
    assert os.path.exists(os.path.join(directory, "py.typed"))
    assert os.path.exists(os.path.join(directory, "__init__.pyi"))
