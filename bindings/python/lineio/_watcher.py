"""Watcher: a library event queue read by the application's own threads, or
iterated with `async for` on an asyncio loop."""

import asyncio
import math
import os
import threading
import warnings
import weakref

from . import _lineio


def _ports_mask(ports):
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
    mask = 0
    for port in ports:
        if not isinstance(port, int):
            raise TypeError(f"Watcher ports must be ints, got {port!r}")
        if not 0 <= port <= 3:
            raise ValueError(f"port must be 0 to 3, got {port}")
        if mask & (1 << port):
            raise ValueError(f"Watcher got port {port} twice")
        mask |= 1 << port
    return ports, mask


def _checked_timeout(timeout):
    if timeout is not None and math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds or None, got nan")
    return timeout


# The Watchers not yet closed, as weak references by id, for the exit.
# Closing does not touch it (a Watcher may be closed by the garbage collector
# while the lock is held): closed and collected ones are purged on the next
# add.
_open_watchers = {}
_open_watchers_lock = threading.Lock()


def _remember(watcher):
    global _open_watchers
    with _open_watchers_lock:
        _open_watchers = {
            key: ref for key, ref in _open_watchers.items()
            if (alive := ref()) is not None and not alive.closed
        }
        _open_watchers[id(watcher)] = weakref.ref(watcher)


def close_watchers():
    """Closes every open Watcher: when the main thread ends."""
    with _open_watchers_lock:
        refs = list(_open_watchers.values())
    for ref in refs:
        watcher = ref()
        if watcher is not None:
            watcher.close()


class Watcher:
    """The events of one or more inputs, queued by the library for the
    threads or the asyncio loop that read them.

        with Watcher([0, 2], edges="falling", hold_ms=100) as events:
            event = events.read(timeout=5.0)

        with Watcher([0]) as events:   # on an asyncio loop
            async for event in events:
                ...

    Iterating yields events, blocking until the next, and ends once the
    Watcher is closed and what was queued has been taken; read(timeout=None)
    returns the next event, or None once timeout seconds pass. `async for`
    waits on the running loop; the reader it registers there is removed
    whenever it stops waiting (an event came, the iteration ended or was
    cancelled, or the Watcher closed). fileno() is the queue's descriptor,
    readable exactly while a read would return an event, for select,
    selectors or loop.add_reader (a loop's reader must be removed before
    close(), as for a socket).

    Leaving the with block, or close(), stops the watching and closes
    fileno(); events queued before can still be read. A Watcher dropped
    unclosed is closed when collected, with a ResourceWarning, as files are;
    every open Watcher is closed when the main thread ends.

    Each Watcher judges its edges and hold time on its own, so Watchers and
    callbacks of one input may ask for different ones. At most maxsize
    events (1 to 65536) wait in the library; those that do not fit are
    counted in dropped and reported in the stream itself by one event of
    kind "lost" whose lost says how many, at the place of the loss. Events
    carry a sequence number, 1, 2, 3 ... per Watcher, lost ones included.
    poll_interval (seconds, 0.0001 to 1) asks the watcher to read these
    inputs at least that often; None uses the process's interval.
    """

    _queue = None  # set once it watches: __del__ of a half-made one has nothing to do

    def __init__(self, ports, edges="both", hold_ms=0, maxsize=1024, poll_interval=None):
        ports, mask = _ports_mask(ports)
        self._ports = ports
        self._edges = edges
        self._hold_ms = hold_ms
        self._waiters = set()  # the wake-ups of `async for` waits in progress
        self._queue = _lineio.Queue(mask, edges, hold_ms, maxsize, poll_interval)
        _remember(self)

    @property
    def dropped(self):
        """The events lost to a full queue since the Watcher opened."""
        return self._queue.lost

    @property
    def closed(self):
        return self._queue.closed

    def read(self, timeout=None):
        """Returns the next event; None once timeout seconds pass (None: wait
        for ever), or at once when the watcher is closed and nothing is queued."""
        return self._queue.read(_checked_timeout(timeout))

    def __iter__(self):
        while True:
            event = self._queue.read(None)
            if event is None:
                return
            yield event

    def __aiter__(self):
        return self

    async def __anext__(self):
        while True:
            events = self._queue.take(1)
            if events:
                return events[0]
            if self._queue.closed:
                raise StopAsyncIteration
            await self._readable()

    async def _readable(self):
        """Returns once the queue is readable or closed. Waits on a
        duplicate of the descriptor, so the loop never holds a number that a
        close from another thread has given back."""
        loop = asyncio.get_running_loop()
        fd = self._queue.duplicate_fd()
        if fd < 0:
            return
        ready = loop.create_future()

        def wake():
            if not ready.done():
                ready.set_result(None)

        waiter = (loop, wake)
        try:
            self._waiters.add(waiter)
            loop.add_reader(fd, wake)
            try:
                if not self._queue.closed:  # a close before the add would not wake it
                    await ready
            finally:
                loop.remove_reader(fd)
        finally:
            self._waiters.discard(waiter)
            os.close(fd)

    def fileno(self):
        """The queue's descriptor, readable exactly while a read would return
        an event; -1 once closed."""
        return self._queue.fileno()

    def close(self):
        """Stops the watching and closes fileno(); events already queued can
        still be read. Closing again does nothing."""
        if not self._queue.close():
            return
        for loop, wake in list(self._waiters):
            try:
                loop.call_soon_threadsafe(wake)
            except RuntimeError:  # that loop is closed
                pass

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
