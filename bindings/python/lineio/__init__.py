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

An input may have one callback and any number of Watchers at once: each
hears every event of the input it asks for. Without a hold time each
chooses its edges; with a hold time they must all ask for the same edges
and hold time, or the later one raises ValueError.

The watcher polls the inputs every 100 microseconds; set_poll_interval()
makes that rarer, and cheaper, for the whole process.

Errors: a bad port, level, edge name, hold time or poll interval raises
ValueError; a device that does not open or refuses raises DeviceError, an
OSError with errno and strerror saying why: DevicePermissionError (also a
PermissionError) when the open of /dev/dio was denied, DeviceNotFoundError
(also a FileNotFoundError) when there is no /dev/dio. A poll thread that
cannot start raises RuntimeError. An exception raised in a callback goes to
sys.unraisablehook and the watcher goes on.

At exit: when the main thread ends, every open Watcher is closed, so a thread
iterating one ends once it has taken the events already queued; callbacks
run until the other threads have ended, then the module removes its watches.
"""

import atexit
import collections
import math
import os
import threading
import time
import warnings
import weakref

from . import _lineio
from ._lineio import poll_interval, read_input, read_output, set_poll_interval, write_output

__all__ = [
    "DeviceError",
    "DeviceNotFoundError",
    "DevicePermissionError",
    "Event",
    "Watcher",
    "poll_interval",
    "read_input",
    "read_output",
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

    port: the 0-based input; kind: "edge" (a change acted on at once), "held"
    (the input kept its level for the hold time), "read_failed" (reading the
    input failed; reported once) or "read_resumed" (reads work again); level:
    0 or 1, the level that qualified (None for the two read kinds); edge:
    "rising" or "falling" (None for the two read kinds); time_ns: the
    CLOCK_MONOTONIC time, in nanoseconds, of the poll that acted
    (time.monotonic_ns() counts on the same clock); errno: for "read_failed",
    why the read failed (errno.EIO for a level other than 0 or 1), else None.
    """

    __slots__ = ("port", "level", "edge", "kind", "time_ns", "errno")

    def __init__(self, port, level, edge, kind, time_ns, errno=None):
        self.port = port
        self.level = level
        self.edge = edge
        self.kind = kind
        self.time_ns = time_ns
        self.errno = errno

    def __repr__(self):
        failure = "" if self.errno is None else f", errno={self.errno}"
        return (
            f"Event(port={self.port}, kind={self.kind!r}, level={self.level}, "
            f"edge={self.edge!r}, time_ns={self.time_ns}{failure})"
        )

    def __eq__(self, other):
        if not isinstance(other, Event):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None


_lineio.set_types(Event, _device_error)


def watch(port, callback, edges="both", hold_ms=0):
    """Sets, or replaces, the callback of input port (0 to 3).

    callback(event) runs on the library's poll thread with the GIL held, for
    each change selected by edges ("rising", "falling" or "both"); with
    hold_ms (0, or 40 to 3600000 in steps of 20) only once the input has kept
    the new level that long, a change back first cancelling it. Failed reads
    are reported once as "read_failed", and "read_resumed" when reads work
    again. The input is read at once, so a failing device raises DeviceError
    here. Watchers of the same input go on hearing its events; with a hold
    time, they and the callback must ask for the same edges and hold time
    (else ValueError). Once watch returns, a replaced callback is not running
    and is not called again (unless it is the caller itself).
    """
    _lineio.watch(port, callback, edges, hold_ms)


def unwatch(port):
    """Removes the callback of input port (0 to 3), if any; Watchers stay.

    Once it returns, the callback is not running (unless it is the caller
    itself) and is not called again.
    """
    _lineio.unwatch(port)


class _Queue:
    """The events of one Watcher, filled on the poll thread. The core holds
    only its push method, so a Watcher nobody holds is collected."""

    def __init__(self, maxsize):
        self.events = collections.deque()
        self.lock = threading.Lock()
        self.ready = threading.Condition(self.lock)
        self.maxsize = maxsize
        self.dropped = 0
        self.closed = False
        self.fd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)

    def push(self, event):
        with self.lock:
            if self.closed:
                return
            if len(self.events) >= self.maxsize:
                self.dropped += 1
                return
            self.events.append(event)
            if len(self.events) == 1:
                os.eventfd_write(self.fd, 1)
            self.ready.notify()

    def pop(self, deadline):
        with self.lock:
            while not self.events:
                if self.closed:
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self.ready.wait(left)
            event = self.events.popleft()
            if not self.events and not self.closed:
                try:
                    os.eventfd_read(self.fd)
                except BlockingIOError:
                    pass
            return event

    def close(self):
        """True for the call that closed it."""
        with self.lock:
            if self.closed:
                return False
            self.closed = True
            os.close(self.fd)
            self.fd = -1
            self.ready.notify_all()
            return True


def _deadline(timeout):
    if timeout is None:
        return None
    if math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds or None, got nan")
    if timeout > threading.TIMEOUT_MAX:
        return None
    return time.monotonic() + timeout


def _watcher_ports(ports):
    if isinstance(ports, int):
        ports = [ports]
    elif isinstance(ports, (str, bytes)):
        raise TypeError(f"Watcher ports must be an int or a list of ints, got {ports!r}")
    try:
        ports = list(ports)
    except TypeError:
        raise TypeError(
            f"Watcher ports must be an int or a list of ints, got {ports!r}"
        ) from None
    if not ports:
        raise ValueError("Watcher needs at least one port")
    for port in ports:
        if not isinstance(port, int):
            raise TypeError(f"Watcher ports must be ints, got {port!r}")
        if not 0 <= port <= 3:
            raise ValueError(f"port must be 0 to 3, got {port}")
        if ports.count(port) > 1:
            raise ValueError(f"Watcher got port {port} twice")
    return ports


# The Watchers not yet closed, as weak references by id, for the exit.
# Closing does not touch it (a Watcher may be closed by the garbage collector
# while the lock is held): closed and collected ones are purged on the next
# add.
_open_watchers = {}
_open_watchers_lock = threading.Lock()


def _remember(watcher):
    with _open_watchers_lock:
        global _open_watchers
        _open_watchers = {
            key: ref for key, ref in _open_watchers.items()
            if (alive := ref()) is not None and not alive.closed
        }
        _open_watchers[id(watcher)] = weakref.ref(watcher)


class Watcher:
    """Queues the events of one or more inputs for the thread that reads them.

        with Watcher([0, 2], edges="falling", hold_ms=100) as events:
            event = events.read(timeout=5.0)

    Iterating yields events, blocking until the next, and ends once the
    Watcher is closed and its queue is empty; read(timeout=None) returns the
    next event, or None once timeout seconds pass; fileno() is readable while
    events are queued, for select, selectors and loop.add_reader. Leaving the
    with block, or close(), removes its watches and closes fileno(); events
    queued before can still be read. A Watcher dropped unclosed is closed when
    collected, with a ResourceWarning, as files are; every open Watcher is
    closed when the main thread ends.

    Each Watcher, and the callback of watch(), hears every event of the
    inputs it watches that it asks for (a port may be listed once). At most
    maxsize events wait; those beyond are dropped and counted in dropped.
    """

    _queue = None  # set once it watches: __del__ of a half-made one has nothing to do

    def __init__(self, ports, edges="both", hold_ms=0, maxsize=1024):
        ports = _watcher_ports(ports)
        if not isinstance(maxsize, int):
            raise TypeError(f"Watcher maxsize must be an int, got {maxsize!r}")
        if maxsize < 1:
            raise ValueError(f"maxsize must be at least 1, got {maxsize}")
        self._ports = ports
        self._edges = edges
        self._hold_ms = hold_ms
        queue = _Queue(maxsize)
        subscriptions = []
        try:
            for port in ports:
                subscriptions.append((port, _lineio.subscribe(port, queue.push, edges, hold_ms)))
        except BaseException:
            for port, key in subscriptions:
                _lineio.unsubscribe(port, key)
            queue.close()
            raise
        self._subscriptions = subscriptions
        self._queue = queue
        _remember(self)

    @property
    def dropped(self):
        """The events dropped because maxsize were waiting."""
        return self._queue.dropped

    @property
    def closed(self):
        return self._queue.closed

    def read(self, timeout=None):
        """Returns the next event; None once timeout seconds pass (None: wait
        for ever), or at once when the watcher is closed and nothing is queued."""
        return self._queue.pop(_deadline(timeout))

    def __iter__(self):
        while True:
            event = self.read()
            if event is None:
                return
            yield event

    def fileno(self):
        """A descriptor that is readable while events are queued; -1 once closed."""
        return self._queue.fd

    def close(self):
        """Removes its watches and closes fileno(); events already queued can
        still be read. Closing again does nothing."""
        if not self._queue.close():
            return
        for port, key in self._subscriptions:
            _lineio.unsubscribe(port, key)
        self._subscriptions = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def __repr__(self):
        state = " closed" if self._queue is not None and self._queue.closed else ""
        return (
            f"<lineio.Watcher ports={self._ports} edges={self._edges!r} "
            f"hold_ms={self._hold_ms}{state}>"
        )

    def __del__(self, _warn=warnings.warn):
        if self._queue is None or self._queue.closed:
            return
        _warn(f"unclosed {self!r}", ResourceWarning, source=self)
        self.close()


def _close_watchers():
    with _open_watchers_lock:
        refs = list(_open_watchers.values())
    for ref in refs:
        watcher = ref()
        if watcher is not None:
            watcher.close()


def _exit():
    _close_watchers()
    _lineio.close_all(True)


# When the main thread ends, before the interpreter waits for the other
# threads: a thread iterating a Watcher ends then. Then, at exit, before the
# interpreter finalizes: no watch is left to call into it.
_at_threading_exit = getattr(threading, "_register_atexit", atexit.register)
_at_threading_exit(_close_watchers)
atexit.register(_exit)
os.register_at_fork(after_in_child=_lineio.after_fork_in_child)
