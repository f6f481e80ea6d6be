// The compiled core of the Python module: the DIO library's calls with
// Python's errors and the GIL handled, and its event queues. The Python
// package `lineio` builds its exceptions, Event class, Watcher and callbacks
// on top.
#include "arguments.h"
#include "device_error.h"
#include "dio.h"
#include "queue.h"

#include <array>
#include <cerrno>
#include <memory>
#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace lineio_python;

namespace {

// Shared by both single reads, which differ only in the library function and the word used in
// errors. The port is converted before the GIL is released and errors are raised after it is back,
// because both steps touch Python objects.
int read_level(int (*read)(int, int *), const char *kind, const py::handle &port_value) {
    const int port = port_of(port_value);
    int level = 0;
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = read(port, &level);
        // Saved before the block ends: taking the GIL back may itself change errno.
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
    // Both arguments are checked before the library is called, so a bad level never leads to a
    // write; when both are bad, the port is the one reported.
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

// Reads all four inputs or outputs through one open of the device, as the
// library's call does.
py::tuple read_levels(int (*read)(int, int, int *), const char *kind) {
    std::array<int, DIO_PORT_COUNT> levels{};
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = read(0, DIO_PORT_COUNT, levels.data());
        error = errno;
    }
    // A failure of the whole call names the group, as "inputs 0-3"; an odd level below is tied to
    // one port and uses the singular, as "input 2".
    const std::string plural = std::string(kind) + "s";
    if (result != DIO_OK) {
        raise_device(plural.c_str(), "0-3", error);
    }
    py::tuple made(DIO_PORT_COUNT);
    // One odd level fails the whole call: with levels 0, 1, 2, 0 the error names port 2 and no
    // partial tuple is returned.
    for (std::size_t port = 0; port < levels.size(); ++port) {
        if (levels[port] != 0 && levels[port] != 1) {
            raise_odd_level(kind, static_cast<int>(port), levels[port]);
        }
        made[port] = py::int_(levels[port]);
    }
    return made;
}

std::unique_ptr<Queue> open_queue(std::uint32_t inputs, const std::string &edges,
                                  const py::handle &hold_ms, const py::handle &maxsize,
                                  const py::handle &interval) {
    // Bit n of the mask stands for input n, so 5 means inputs 0 and 2. With four ports the
    // accepted masks are 1 to 15: 0 would watch nothing, and 16 or more names a port that does not
    // exist.
    if (inputs == 0 || inputs >= (1U << DIO_PORT_COUNT)) {
        throw py::value_error("a queue needs inputs among 0 to 3");
    }
    QueueSettings settings{};
    settings.inputs = inputs;
    // The conversions run in this order, and the first bad argument raises before the Queue
    // exists, so nothing has to be undone.
    settings.trigger = trigger_of(edges);
    settings.hold_ms = hold_of(hold_ms);
    settings.capacity = capacity_of(maxsize);
    // The narrowing loses nothing: the interval is 0 or at most one second in microseconds.
    settings.poll_interval_us = static_cast<std::uint32_t>(queue_interval_of(interval));
    return std::make_unique<Queue>(settings);
}

// Reports an exception raised by a callback as an unraisable one, with the
// callback as the object, as Python does for a finalizer.
void report_unraisable(const py::object &error, const py::object &where) {
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(error));
    py::object traceback = error.attr("__traceback__");
    // PyErr_Restore takes over one reference to each of its three arguments. The type and
    // traceback are owned here and released to it; the error is only borrowed from the caller, so
    // it gets an extra reference first. PyErr_WriteUnraisable then reports and clears the error,
    // leaving none pending on return.
    PyErr_Restore(kind.release().ptr(), error.inc_ref().ptr(), traceback.release().ptr());
    PyErr_WriteUnraisable(where.ptr());
}

void set_poll_interval(double seconds) {
    // Sets the interval of the process, which a queue opened with poll_interval=None refers to; an
    // interval given to a queue is passed in its own settings instead.
    dio_set_poll_interval(poll_interval_of(seconds));
}

double poll_interval() {
    // The library counts in microseconds: 250 comes back as 0.00025.
    return static_cast<double>(dio_poll_interval()) / 1e6;
}

} // namespace

// pybind11 calls these functions with the GIL held, and no binding here adds a guard that releases
// it; the functions that may block release it themselves around the library call.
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
    module.def(
        "read_inputs", [] { return read_levels(dio_read_inputs, "input"); },
        "read_inputs() -> tuple\n\nReads inputs 0 to 3 through one open of the device.");
    module.def(
        "read_outputs", [] { return read_levels(dio_read_outputs, "output"); },
        "read_outputs() -> tuple\n\nReads back outputs 0 to 3 through one open of the device.");
    // No docstring: pybind11 2.10 frees a class's with the wrong allocator on
    // Python 3.13, at exit. The package's Watcher documents the queue.
    py::class_<Queue>(module, "Queue")
        .def(py::init(&open_queue), py::arg("inputs"), py::arg("edges"), py::arg("hold_ms"),
             py::arg("maxsize"), py::arg("poll_interval"))
        .def("read", &Queue::read, py::arg("timeout"))
        .def("take", &Queue::take, py::arg("max"))
        .def("fileno", &Queue::fileno)
        .def("duplicate_fd", &Queue::duplicate_fd)
        .def("close", &Queue::close)
        .def_property_readonly("lost", &Queue::lost)
        .def_property_readonly("closed", &Queue::closed);
    module.def("open_queues", &Queue::open_count, "The number of queues open, for tests.");
    module.def("report_unraisable", report_unraisable, py::arg("error"), py::arg("where"));
    module.def("set_poll_interval", set_poll_interval, py::arg("seconds"),
               "Sets the poll interval of the watcher, in seconds.");
    module.def("poll_interval", poll_interval, "The poll interval of the watcher, in seconds.");
    module.def("after_fork_in_child", after_fork_in_child, py::arg("main_thread"),
               "Starts afresh in a child made by fork: the parent's queues are not its own.");
    // Must run before the first event or device error is made: the event class and the factory are
    // null handles until then. The thread ident tells Queue::read which thread has to wake for
    // signals.
    module.def(
        "set_types",
        [](const py::object &event, const py::object &device_error, unsigned long main_thread) {
            set_event_type(event);
            set_device_error_factory(device_error);
            set_main_thread(main_thread);
        },
        py::arg("event"), py::arg("device_error"), py::arg("main_thread"),
        "Sets the class events are made of and the factory of device errors.");
}
