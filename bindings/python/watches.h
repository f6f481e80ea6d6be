// Watching inputs from Python: one library watch per input, whose events go
// to every Python subscriber of that input: the callback set by watch() and
// each Watcher's queue.
#ifndef LINEIO_PYTHON_WATCHES_H
#define LINEIO_PYTHON_WATCHES_H

#include <cstdint>
#include <pybind11/pybind11.h>
#include <string>

namespace lineio_python {

// What a subscriber asks for: `edges` "rising", "falling" or "both", and a
// hold time. With a hold time every subscriber of the input must ask the same;
// without, each may choose its edges.
struct Request {
    int port;
    std::string edges;
    unsigned long hold_ms;
};

// Sets the class events are made of: Event(port, level, edge, kind, time_ns, errno).
void set_event_type(const pybind11::object &type);

// Sets, or replaces, the callback of an input.
void watch(const Request &request, const pybind11::object &callback);

// Removes the callback of an input, if any.
void unwatch(int port);

// Adds a subscriber; returns its id for unsubscribe.
std::uint64_t subscribe(const Request &request, const pybind11::object &target);

// Removes a subscriber; an id no longer subscribed is ignored.
void unsubscribe(int port, std::uint64_t id);

// Once these return, a removed callback or subscriber is not running (unless
// it is the caller) and is not called again.

// The number of subscribers of an input, the callback included.
std::size_t subscriber_count(int port);

// Removes every subscriber and watch; with `final`, no event reaches Python
// any more: the interpreter is about to finalize.
void close_all(bool final);

// In a child made by fork, which has no watches: starts afresh.
void after_fork_in_child();

} // namespace lineio_python

#endif
