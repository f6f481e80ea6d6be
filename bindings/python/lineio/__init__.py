"""The digital inputs and outputs of a lineio computer, from Python.

Ports are 0-based, 0 to 3, as in the C library. Levels are 0 (low) or 1
(high).

    import lineio
    lineio.write_output(3, 1)
    if lineio.read_input(0):
        ...

Watch an input with a callback, run on the library's poll thread with the
GIL held (it may call any function of this module, watch and unwatch
included):

    lineio.watch(0, print, edges="rising", hold_ms=3000)

or queue its events and take them in your own thread, with select or
asyncio (Watcher.fileno() is readable while events are queued):

    with lineio.Watcher([0, 1], edges="both") as events:
        for event in events:
            print(event.port, event.edge, event.time_ns)

Errors: a bad port, level, edge name or hold time raises ValueError; a device
that does not open or refuses raises DeviceError, an OSError; a poll thread
that cannot start raises RuntimeError. An exception raised in a callback goes
to sys.unraisablehook and the watcher goes on.
"""

import atexit
import collections
import os
import threading
import time

from ._lineio import DeviceError, read_input, read_output, write_output
from . import _lineio

__all__ = [
    "DeviceError",
    "Event",
    "Watcher",
    "read_input",
    "read_output",
    "unwatch",
    "watch",
    "write_output",
]


class Event:
    """One event on a watched input.

    port: the 0-based input; kind: "edge" (a change acted on at once), "held"
    (the input kept its level for the hold time), "read_failed" (reading the
    input failed; reported once) or "read_resumed" (reads work again); level:
    0 or 1, the level that qualified (None for the two read kinds); edge:
    "rising" or "falling" (None for the two read kinds); time_ns: the
    CLOCK_MONOTONIC time, in nanoseconds, of the poll that acted
    (time.monotonic_ns() counts on the same clock).
    """

    __slots__ = ("port", "level", "edge", "kind", "time_ns")

    def __init__(self, port, level, edge, kind, time_ns):
        self.port = port
        self.level = level
        self.edge = edge
        self.kind = kind
        self.time_ns = time_ns

    def __repr__(self):
        return (
            f"Event(port={self.port}, kind={self.kind!r}, level={self.level}, "
            f"edge={self.edge!r}, time_ns={self.time_ns})"
        )

    def __eq__(self, other):
        if not isinstance(other, Event):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None


_lineio._set_event_type(Event)


# The callback registered on each port by this module, so that a Watcher
# removes only the watches that are still its own.
_callbacks = {}


def watch(port, callback, edges="both", hold_ms=0):
    """Registers, or replaces, the watch on input port (0 to 3).

    callback(event) runs on the library's poll thread with the GIL held, for
    each change selected by edges ("rising", "falling" or "both"); with
    hold_ms (0, or 40 to 3600000 in steps of 20) only once the input has kept
    the new level that long, a change back first cancelling it. Failed reads
    are reported once as "read_failed", and "read_resumed" when reads work
    again. Once watch returns, a replaced callback is not running and is not
    called again (unless it is the caller itself).
    """
    _lineio.watch(port, callback, edges, hold_ms)
    _callbacks[port] = callback


def unwatch(port):
    """Removes the watch on input port (0 to 3).

    Once it returns, the callback is not running (unless it is the caller
    itself) and is not called again.
    """
    _lineio.unwatch(port)
    _callbacks.pop(port, None)


class Watcher:
    """Queues the events of one or more inputs for the thread that reads them.

        with Watcher([0, 2], edges="falling", hold_ms=100) as events:
            event = events.read(timeout=5.0)

    Iterating yields events, blocking until the next; read(timeout=None)
    returns the next event, or None once timeout seconds pass; fileno() is
    readable while events are queued, for select, selectors and
    loop.add_reader. Leaving the with block (or close()) removes the watches.
    A port that is already watched is replaced, as watch() does. At most
    maxsize events wait; those beyond are dropped and counted in dropped.
    """

    def __init__(self, ports, edges="both", hold_ms=0, maxsize=1024):
        if isinstance(ports, int):
            ports = [ports]
        self._ports = list(ports)
        if maxsize < 1:
            raise ValueError(f"maxsize must be at least 1, got {maxsize}")
        self._edges = edges
        self._hold_ms = hold_ms
        self._maxsize = maxsize
        self._events = collections.deque()
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._fd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
        self._closed = False
        self.dropped = 0
        try:
            for port in self._ports:
                watch(port, self._push, edges, hold_ms)
        except BaseException:
            self.close()
            raise

    def _push(self, event):
        with self._lock:
            if self._closed:
                return
            if len(self._events) >= self._maxsize:
                self.dropped += 1
                return
            self._events.append(event)
            if len(self._events) == 1:
                os.eventfd_write(self._fd, 1)
            self._ready.notify()

    def _pop(self):
        event = self._events.popleft()
        if not self._events:
            try:
                os.eventfd_read(self._fd)
            except BlockingIOError:
                pass
        return event

    def read(self, timeout=None):
        """Returns the next event; None once timeout seconds pass (None: wait
        for ever), or at once when the watcher is closed and nothing is queued."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            while not self._events:
                if self._closed:
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._ready.wait(left)
            return self._pop()

    def __iter__(self):
        while True:
            event = self.read()
            if event is None:
                return
            yield event

    def fileno(self):
        """A descriptor that is readable while events are queued."""
        return self._fd

    def close(self):
        """Removes the watches it made (not those replaced since by another
        watch); events already queued can still be read."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._ready.notify_all()
        for port in self._ports:
            if _callbacks.get(port) == self._push:
                try:
                    unwatch(port)
                except ValueError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        os.close(self._fd)
        self._fd = -1
        return False

    def __del__(self):
        if not self._closed:
            self.close()


# No callback may run once the interpreter starts to finalize.
atexit.register(_lineio._close_all)
