"""watch() and unwatch(): each callback reads a library event queue of its
own, on one thread of the module's (never the library's poll thread)."""

import os
import select
import threading

from . import _lineio

# Events taken from one queue before the others get their turn.
_BATCH = 64


class _Watch:
    __slots__ = ("port", "callback", "queue")

    def __init__(self, port, callback, queue):
        self.port = port
        self.callback = callback
        self.queue = queue


class _Dispatcher:
    """The callbacks of one process and the thread that runs them.

    The lock guards the table, the generation and `running`; it is held only
    for a few statements and never around a callback, a wait for events or a
    queue's close, so a callback may call watch() and unwatch(), and a
    Watcher closed by the garbage collector never meets it. It is reentrant:
    the collector may run a finalizer that calls unwatch() while this thread
    holds it.
    """

    def __init__(self):
        self.pid = os.getpid()
        self.lock = threading.RLock()
        self.idle = threading.Condition(self.lock)  # a callback returned
        self.watches = {}  # port -> _Watch
        self.generation = 0  # changes with the table: the thread polls afresh
        self.running = None  # the _Watch whose callback runs now
        self.thread = None
        self.stopping = False
        self.wake = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)

    def add(self, port, callback, edges, hold_ms, maxsize, poll_interval):
        with self.lock:
            taken = port in self.watches
        if taken:
            raise ValueError(self._taken(port))
        queue = _lineio.Queue(1 << port, edges, hold_ms, maxsize, poll_interval)
        watch = _Watch(port, callback, queue)
        with self.lock:
            taken = port in self.watches
            if not taken:
                self.watches[port] = watch
                self.generation += 1
        if taken:  # another thread was quicker
            queue.close()
            raise ValueError(self._taken(port))
        try:
            self._start()
        except RuntimeError:
            self.remove(port)
            raise RuntimeError("the module's callback thread could not be started") from None
        self._poke()

    def _start(self):
        with self.lock:
            if self.thread is not None:
                return
            thread = self.thread = threading.Thread(
                target=self._run, name="lineio callbacks", daemon=True
            )
        try:
            thread.start()
        except RuntimeError:
            with self.lock:
                self.thread = None
            raise

    @staticmethod
    def _taken(port):
        return f"input {port} already has a callback; unwatch({port}) first"

    def remove(self, port):
        with self.lock:
            watch = self.watches.pop(port, None)
            if watch is None:
                return
            self.generation += 1
            if threading.current_thread() is not self.thread:
                while self.running is watch:
                    self.idle.wait()
        self._poke()
        watch.queue.close()

    def stop(self):
        """At exit: lets a running callback return, then closes every queue."""
        with self.lock:
            self.stopping = True
            watches = list(self.watches.values())
            self.watches.clear()
            thread = self.thread
        self._poke()
        if thread is not None and thread.ident is not None and thread is not threading.current_thread():
            thread.join()
        for watch in watches:
            watch.queue.close()

    def _poke(self):
        os.eventfd_write(self.wake, 1)

    def _current(self, watch):
        return os.getpid() == self.pid and self.watches.get(watch.port) is watch

    def _run(self):
        pid = self.pid
        generation = None
        poller = by_fd = None
        while True:
            # A child made by fork from a callback ends when it returns, as a
            # forked thread does: the parent's table is not the child's.
            if os.getpid() != pid:
                return
            with self.lock:
                if self.stopping:
                    return
                if generation != self.generation:
                    generation = self.generation
                    watches = list(self.watches.values())
                    poller = None
            if poller is None:
                by_fd = {watch.queue.fileno(): watch for watch in watches}
                # The descriptor of a watch removed meanwhile may be polled
                # once more: the wake-up then ends the poll at once, and the
                # removed queue reads as closed.
                poller = select.poll()
                poller.register(self.wake, select.POLLIN)
                for fd in by_fd:
                    if fd >= 0:
                        poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll():
                # A child forked by a callback: its wake-up is closed there,
                # and the number may be another descriptor's by now.
                if os.getpid() != pid:
                    return
                if fd == self.wake:
                    try:
                        os.eventfd_read(self.wake)
                    except BlockingIOError:
                        pass
                elif fd in by_fd:
                    self._deliver(by_fd[fd])

    def _deliver(self, watch):
        for event in watch.queue.take(_BATCH):
            with self.lock:
                if not self._current(watch) or self.stopping:
                    return
                self.running = watch
            try:
                watch.callback(event)
            except BaseException as error:  # noqa: B036 - the thread must go on
                _lineio.report_unraisable(error, watch.callback)
            finally:
                if os.getpid() == self.pid:
                    with self.lock:
                        self.running = None
                        self.idle.notify_all()


_dispatcher = _Dispatcher()


def watch(port, callback, edges="both", hold_ms=0, maxsize=1024, poll_interval=None):
    port = _checked_port(port)
    if not callable(callback):
        raise TypeError("callback must be callable")
    _dispatcher.add(port, callback, edges, hold_ms, maxsize, poll_interval)


def unwatch(port):
    _dispatcher.remove(_checked_port(port))


def _checked_port(port):
    try:
        port = port.__index__()
    except AttributeError:
        raise TypeError(f"port must be an int, got {type(port).__name__}") from None
    if not 0 <= port <= 3:
        raise ValueError(f"port must be 0 to 3, got {port}")
    return port


def stop():
    _dispatcher.stop()


def after_fork_in_child():
    """The child's callbacks start afresh: the parent's dispatcher's wake-up
    and its queues' copies are given back, so no generation of forks holds
    more descriptors than the one before."""
    global _dispatcher
    inherited, _dispatcher = _dispatcher, _Dispatcher()
    os.close(inherited.wake)
    for watch in list(inherited.watches.values()):
        watch.queue.close()
