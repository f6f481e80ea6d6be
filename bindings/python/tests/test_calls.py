"""The device calls and their errors."""

import os
import pydoc
import re

import pytest

import lineio


def test_reads_and_writes_reach_the_device(sim):
    sim.set_input(2, 1)
    assert lineio.read_input(2) == 1
    assert lineio.read_input(0) == 0
    lineio.write_output(3, 1)
    assert sim.read("dio.out3") == "1\n"
    assert lineio.read_output(3) == 1
    lineio.write_output(3, 0)
    assert lineio.read_output(3) == 0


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
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_bad_arguments_name_the_rule(sim, call, args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(*args)
    assert sim.log() == ""  # nothing reached the device


@pytest.mark.parametrize(
    "switch, content, call, args",
    [
        ("dio.refuse", "", lineio.read_input, (0,)),
        ("dio.refuse", "", lineio.read_output, (1,)),
        ("dio.refuse", "", lineio.write_output, (2, 1)),
        ("dio.missing", "", lineio.read_input, (3,)),
        ("dio.denied", "", lineio.write_output, (0, 0)),
        ("dio.odd", "7\n", lineio.read_input, (0,)),
        ("dio.refuse", "", lineio.watch, (1, print)),
    ],
)
def test_device_failures_raise_device_error(sim, switch, content, call, args):
    sim.write(switch, content)
    with pytest.raises(lineio.DeviceError, match="/dev/dio did not open or refused") as raised:
        call(*args)
    assert isinstance(raised.value, OSError)


def test_help_documents_every_call():
    text = pydoc.render_doc(lineio, renderer=pydoc.plaintext)
    for name in ("read_input", "read_output", "write_output", "watch", "unwatch", "Watcher",
                 "Event", "DeviceError", "sys.unraisablehook"):
        assert name in text, name


def test_the_package_ships_its_type_stubs():
    directory = os.path.dirname(lineio.__file__)
    assert os.path.exists(os.path.join(directory, "py.typed"))
    assert os.path.exists(os.path.join(directory, "__init__.pyi"))
