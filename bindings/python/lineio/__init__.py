"""The digital inputs and outputs of a lineio computer, from Python.

Ports are 0-based, 0 to 3, as in the C library. Levels are 0 (low) or 1
(high).

    import lineio
    lineio.write_output(3, 1)
    if lineio.read_input(0):
        ...

Read all four inputs, or outputs, at once:

    low, _, _, high = lineio.read_inputs()

Watch an input with a callback, run on a thread of the module's own (never
the library's poll thread; it may call any function of this module, watch
and unwatch included):

    lineio.watch(0, print, edges="rising", hold_ms=3000)

or take the events of a Watcher in your own thread, or on an asyncio loop:

    with lineio.Watcher([0, 1], edges="both") as events:
        for event in events:            # or: async for event in events
            print(event.port, event.edge, event.time_ns)

Each callback and each Watcher reads an event queue of its own, filled by
the library's poll thread, which runs no Python code and never waits for
the GIL: a busy Python thread delays events, it cannot make the watcher miss
them. Each judges its edges and hold time on its
own. An input has at most one callback: a second watch() of it raises
ValueError until unwatch(). Events that do not fit in a queue are counted
and reported by an event of kind "lost".

The watcher polls the inputs every 100 microseconds; set_poll_interval()
makes that rarer, and cheaper, for the whole process; a Watcher or a
callback may ask for its own interval (poll_interval=), and the inputs are
then read at the shortest interval asked for.

Errors: a bad port, level, edge name, hold time, queue size or poll
interval raises ValueError; a device that does not open or refuses raises
DeviceError, an OSError with errno and strerror saying why:
DevicePermissionError (also a PermissionError) when the open of /dev/dio was
denied, DeviceNotFoundError (also a FileNotFoundError) when there is no
/dev/dio. A poll thread that
cannot start raises RuntimeError. An exception raised in a callback goes to
sys.unraisablehook and the watcher goes on.

At exit: when the main thread ends, every open Watcher is closed, so a thread
iterating one ends once it has taken the events already queued; callbacks
run until the other threads have ended, then the module lets the running
callback return and removes its watches.
"""

import atexit
import os
import threading

from . import _callbacks, _lineio
from ._callbacks import unwatch, watch
from ._lineio import (
    poll_interval,
    read_input,
    read_inputs,
    read_output,
    read_outputs,
    set_poll_interval,
    write_output,
)
from ._watcher import Watcher, close_watchers as _close_watchers

__all__ = [
    "DeviceError",
    "DeviceNotFoundError",
    "DevicePermissionError",
    "Event",
    "Watcher",
    "poll_interval",
    "read_input",
    "read_inputs",
    "read_output",
    "read_outputs",
    "set_poll_interval",
    "unwatch",
    "watch",
    "write_output",
]


class DeviceError(OSError):
    """The device failed: /dev/dio did not open, refused the request, or
    reported a level other than 0 or 1 (errno EIO).

    errno and strerror say why (ENOENT: no node; EACCES: the open was
    denied; EIO and others: the driver refused); filename is "/dev/dio";
    line names the input or output ("input 0"), as the message does.
    """

    line = None
    level = None  # the level reported, when it was neither 0 nor 1

    def __str__(self):
        text = super().__str__()
        if self.level is not None:
            text += f" reported level {self.level}"
        return text if self.line is None else f"{self.line}: {text}"


class DevicePermissionError(DeviceError, PermissionError):
    """The open of /dev/dio was denied (EACCES or EPERM)."""


class DeviceNotFoundError(DeviceError, FileNotFoundError):
    """There is no /dev/dio (ENOENT)."""


def _device_error(error, line, level=None):
    """Makes the exception for a failed device call: the core raises it."""
    if isinstance(OSError(error, ""), PermissionError):
        kind = DevicePermissionError
    elif isinstance(OSError(error, ""), FileNotFoundError):
        kind = DeviceNotFoundError
    else:
        kind = DeviceError
    raised = kind(error, os.strerror(error), "/dev/dio")
    raised.line = line
    raised.level = level
    return raised


class Event:
    """One event on a watched input.

    port: the 0-based input (None for "lost"); kind: "edge" (a change acted on at once), "held" (the input
    kept its level for the hold time), "read_failed" (reading the input
    failed; reported once), "read_resumed" (reads work again) or "lost"
    (events did not fit in the queue); level: 0 or 1, the level that
    qualified (None for the other kinds); edge: "rising" or "falling" (None
    for the other kinds); time_ns: the CLOCK_MONOTONIC time, in nanoseconds,
    of the reading that showed it (time.monotonic_ns() counts on the same
    clock); errno: for "read_failed", why the read failed (errno.EIO for a
    level other than 0 or 1), else None; reported_level: for "read_failed"
    caused by a level other than 0 or 1, the level the device reported, else
    None; sequence: 1, 2, 3 ... per queue, lost events counted, so a gap
    shows a loss (for "lost", the number of the last one lost); lost: for
    "lost", how many events were lost, else 0.
    """

    __slots__ = (
        "port", "level", "edge", "kind", "time_ns", "errno", "sequence", "lost", "reported_level"
    )

    def __init__(
        self, port, level, edge, kind, time_ns, errno=None, sequence=0, lost=0, reported_level=None
    ):
        self.port = port
        self.level = level
        self.edge = edge
        self.kind = kind
        self.time_ns = time_ns
        self.errno = errno
        self.sequence = sequence
        self.lost = lost
        self.reported_level = reported_level

    def __repr__(self):
        failure = "" if self.errno is None else f", errno={self.errno}"
        if self.reported_level is not None:
            failure += f", reported_level={self.reported_level}"
        lost = f", lost={self.lost}" if self.kind == "lost" else ""
        return (
            f"Event(port={self.port}, kind={self.kind!r}, level={self.level}, "
            f"edge={self.edge!r}, time_ns={self.time_ns}{failure}, "
            f"sequence={self.sequence}{lost})"
        )

    def __eq__(self, other):
        if not isinstance(other, Event):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None


_lineio.set_types(Event, _device_error, threading.main_thread().ident)

# Documented here, where help(lineio) shows them; the work is in _callbacks.
watch.__doc__ = """Calls callback(event) for the events of input port (0 to 3).

    The callback runs on a thread of the module's own, one callback at a
    time, for each change selected by edges ("rising", "falling" or
    "both"); with hold_ms (0, or 40 to 3600000 in steps of 20) only once the
    input has kept the new level that long, a change back first cancelling
    it. Failed reads are reported once as "read_failed", and "read_resumed"
    when reads work again. The events wait in a queue of the library's
    (maxsize, 1 to 65536) until the callback takes them: those that do not
    fit are reported by an event of kind "lost". poll_interval (seconds,
    0.0001 to 1, or None for the process's interval) asks for this input to
    be read at least that often. The input is read at once, so a failing
    device raises DeviceError here.

    An input has one callback at most: while it has one, watch() raises
    ValueError (unwatch() first). Watchers of the input are separate and
    judge their own edges and hold time.
    """

unwatch.__doc__ = """Removes the callback of input port (0 to 3), if any; Watchers stay.

    Once it returns, the callback is not running (unless it is the caller
    itself) and is not called again.
    """


def _exit():
    _close_watchers()
    _callbacks.stop()


def _after_fork_in_child():
    _lineio.after_fork_in_child(threading.main_thread().ident)
    _callbacks.after_fork_in_child()


# When the main thread ends, before the interpreter waits for the other
# threads: a thread iterating a Watcher ends then. Then, at exit, before the
# interpreter finalizes: no callback runs any more.
_at_threading_exit = getattr(threading, "_register_atexit", atexit.register)
_at_threading_exit(_close_watchers)
atexit.register(_exit)
os.register_at_fork(after_in_child=_after_fork_in_child)
