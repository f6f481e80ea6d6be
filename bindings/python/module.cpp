// The compiled core of the Python module: the DIO library's calls with
// Python's errors and the GIL handled. The Python package `lineio` builds its
// exceptions, Event class and Watcher queues on top.
#include "arguments.h"
#include "device_error.h"
#include "dio.h"
#include "watches.h"

#include <cerrno>
#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace lineio_python;

namespace {

int read_level(int (*read)(int, int *), const char *kind, const py::handle &port_value) {
    const int port = port_of(port_value);
    int level = 0;
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = read(port, &level);
        error = errno;
    }
    if (result != DIO_OK) {
        raise_device(kind, port, error);
    }
    if (level != 0 && level != 1) {
        raise_odd_level(kind, port, level);
    }
    return level;
}

void write_output(const py::handle &port_value, const py::handle &level_value) {
    const int port = port_of(port_value);
    const int level = level_of(level_value);
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = dio_write_output(port, level);
        error = errno;
    }
    if (result != DIO_OK) {
        raise_device("output", port, error);
    }
}

Request request_of(const py::handle &port, const std::string &edges, const py::handle &hold_ms) {
    Request request{port_of(port), edges, 0};
    trigger_of(edges);
    request.hold_ms = hold_of(hold_ms);
    return request;
}

void watch_input(const py::handle &port, const py::object &callback, const std::string &edges,
                 const py::handle &hold_ms) {
    const Request request = request_of(port, edges, hold_ms);
    if (PyCallable_Check(callback.ptr()) == 0) {
        throw py::type_error("callback must be callable");
    }
    watch(request, callback);
}

std::uint64_t subscribe_input(const py::handle &port, const py::object &target,
                              const std::string &edges, const py::handle &hold_ms) {
    return subscribe(request_of(port, edges, hold_ms), target);
}

void set_poll_interval(double seconds) {
    dio_set_poll_interval(poll_interval_of(seconds));
}

double poll_interval() {
    return static_cast<double>(dio_poll_interval()) / 1e6;
}

} // namespace

PYBIND11_MODULE(_lineio, module) {
    module.doc() = "The compiled core of lineio; use the lineio package.";
    module.def(
        "read_input",
        [](const py::handle &port) { return read_level(dio_read_input, "input", port); },
        py::arg("port"), "read_input(port) -> int\n\nReads input port (0 to 3): 0 or 1.");
    module.def(
        "read_output",
        [](const py::handle &port) { return read_level(dio_read_output, "output", port); },
        py::arg("port"),
        "read_output(port) -> int\n\nReads back the level output port (0 to 3) is driven to.");
    module.def("write_output", write_output, py::arg("port"), py::arg("level"),
               "write_output(port, level)\n\nDrives output port (0 to 3) to level 0 or 1.");
    module.def("watch", watch_input, py::arg("port"), py::arg("callback"),
               py::arg("edges") = "both", py::arg("hold_ms") = 0,
               "Sets or replaces the callback of an input.");
    module.def(
        "unwatch", [](const py::handle &port) { unwatch(port_of(port)); }, py::arg("port"),
        "Removes the callback of an input.");
    module.def("subscribe", subscribe_input, py::arg("port"), py::arg("target"),
               py::arg("edges") = "both", py::arg("hold_ms") = 0,
               "Adds a subscriber to the events of an input; returns its id.");
    module.def(
        "unsubscribe",
        [](const py::handle &port, std::uint64_t id) { unsubscribe(port_of(port), id); },
        py::arg("port"), py::arg("id"), "Removes a subscriber.");
    module.def(
        "subscriber_count", [](const py::handle &port) { return subscriber_count(port_of(port)); },
        py::arg("port"), "The number of subscribers of an input, its callback included.");
    module.def("set_poll_interval", set_poll_interval, py::arg("seconds"),
               "Sets the poll interval of the watcher, in seconds.");
    module.def("poll_interval", poll_interval, "The poll interval of the watcher, in seconds.");
    module.def("close_all", close_all, py::arg("final"),
               "Removes every watch; with final, no event reaches Python any more.");
    module.def("after_fork_in_child", after_fork_in_child,
               "Starts afresh in a child made by fork: it has no watches.");
    module.def(
        "set_types",
        [](const py::object &event, const py::object &device_error) {
            set_event_type(event);
            set_device_error_factory(device_error);
        },
        py::arg("event"), py::arg("device_error"),
        "Sets the class events are made of and the factory of device errors.");
}
