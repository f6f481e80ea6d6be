// The compiled core of the Python module: the DIO library's calls with
// Python's errors and the GIL handled. The Python package `lineio` builds its
// event queue and Event class on top.
#include "dio.h"

#include <array>
#include <atomic>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

PyObject *device_error = nullptr; // lineio.DeviceError, a subclass of OSError

void check_port(int port) {
    if (port < 0 || port >= DIO_PORT_COUNT) {
        throw py::value_error("port must be 0 to 3, got " + std::to_string(port));
    }
}

[[noreturn]] void raise_device(const char *what, int port) {
    PyErr_Format(device_error, "%s %d: /dev/dio did not open or refused the request", what, port);
    throw py::error_already_set();
}

int read_level(int (*read)(int, int *), const char *what, int port) {
    check_port(port);
    int level = 0;
    int result = 0;
    {
        const py::gil_scoped_release unlocked;
        result = read(port, &level);
    }
    if (result != DIO_OK || (level != 0 && level != 1)) {
        raise_device(what, port);
    }
    return level;
}

void write_output(int port, int level) {
    check_port(port);
    if (level != 0 && level != 1) {
        throw py::value_error("level must be 0 or 1, got " + std::to_string(level));
    }
    int result = 0;
    {
        const py::gil_scoped_release unlocked;
        result = dio_write_output(port, level);
    }
    if (result != DIO_OK) {
        raise_device("output", port);
    }
}

// One registration's callback. Replaced or removed slots are freed only once
// the library guarantees their handler no longer runs.
struct Slot {
    py::object callback;
};

std::array<Slot *, DIO_PORT_COUNT> slots{}; // guarded by the GIL
py::handle event_type;                      // lineio.Event, set once at import and never released
std::atomic<bool> closing{false};           // set at exit: no more calls into Python

constexpr std::array<const char *, 4> kKinds{"edge", "held", "read_failed", "read_resumed"};

void on_event(const DioEvent *event, void *context) {
    if (closing.load() || Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) {
        return;
    }
    const py::gil_scoped_acquire locked;
    auto *slot = static_cast<Slot *>(context);
    const py::object callback = slot->callback; // a reference of our own for the call
    try {
        const bool failure =
            event->kind == DIO_EVENT_READ_FAILED || event->kind == DIO_EVENT_READ_RESUMED;
        py::object level = py::none();
        py::object edge = py::none();
        if (!failure) {
            level = py::int_(event->level);
            edge = py::str(event->level == 1 ? "rising" : "falling");
        }
        callback(event_type(event->port, level, edge, kKinds[static_cast<std::size_t>(event->kind)],
                            event->time_ns));
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable(callback);
    }
}

int trigger_of(const std::string &edges) {
    if (edges == "rising") {
        return DIO_TRIGGER_TO_HIGH;
    }
    if (edges == "falling") {
        return DIO_TRIGGER_TO_LOW;
    }
    if (edges == "both") {
        return DIO_TRIGGER_ANY;
    }
    throw py::value_error("edges must be 'rising', 'falling' or 'both', got '" + edges + "'");
}

void check_hold(long long hold_ms) {
    const bool stepped = hold_ms >= static_cast<long long>(DIO_HOLD_MIN_MS) &&
                         hold_ms <= static_cast<long long>(DIO_HOLD_MAX_MS) &&
                         hold_ms % static_cast<long long>(DIO_HOLD_STEP_MS) == 0;
    if (hold_ms != 0 && !stepped) {
        throw py::value_error("hold_ms must be 0, or 40 to 3600000 in steps of 20, got " +
                              std::to_string(hold_ms));
    }
}

// Registers with the GIL released: the call may wait for a running callback,
// which needs the GIL to finish.
// A new watch must read its input, so a device that fails is an error at once
// rather than a failure event later.
int register_slot(int port, Slot *slot, int trigger, unsigned long hold_ms) {
    const py::gil_scoped_release unlocked;
    int level = 0;
    return dio_watch_events(port, slot != nullptr ? on_event : nullptr, slot, trigger, hold_ms,
                            slot != nullptr ? &level : nullptr);
}

void replace_slot(int port, Slot *slot) {
    // From a callback of this port the old slot's handler is still running:
    // on_event holds its own reference to the callable, and never touches the
    // slot again after taking it.
    delete slots[static_cast<std::size_t>(port)];
    slots[static_cast<std::size_t>(port)] = slot;
}

void watch(int port, const py::object &callback, const std::string &edges, long long hold_ms) {
    check_port(port);
    if (!PyCallable_Check(callback.ptr())) {
        throw py::type_error("callback must be callable");
    }
    const int trigger = trigger_of(edges);
    check_hold(hold_ms);
    auto *slot = new Slot{callback};
    const int result = register_slot(port, slot, trigger, static_cast<unsigned long>(hold_ms));
    if (result == DIO_ERR_THREAD) {
        delete slot;
        throw std::runtime_error("the watcher's poll thread could not be started");
    }
    if (result != DIO_OK) {
        delete slot;
        raise_device("input", port);
    }
    replace_slot(port, slot);
}

void unwatch(int port) {
    check_port(port);
    register_slot(port, nullptr, DIO_TRIGGER_OFF, 0);
    replace_slot(port, nullptr);
}

// At exit, before the interpreter finalizes: no watch is left to call into it.
void close_all() {
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        unwatch(port);
    }
    closing = true;
}

} // namespace

PYBIND11_MODULE(_lineio, module) {
    module.doc() = "The compiled core of lineio; use the lineio package.";
    device_error = PyErr_NewExceptionWithDoc(
        "lineio.DeviceError",
        "The device refused: /dev/dio did not open, refused the request, or reported a "
        "level other than 0 or 1.",
        PyExc_OSError, nullptr);
    module.add_object("DeviceError", py::handle(device_error));
    module.def(
        "read_input", [](int port) { return read_level(dio_read_input, "input", port); },
        py::arg("port"), "read_input(port) -> int\n\nReads input port (0 to 3): 0 or 1.");
    module.def(
        "read_output", [](int port) { return read_level(dio_read_output, "output", port); },
        py::arg("port"),
        "read_output(port) -> int\n\nReads back the level output port (0 to 3) is driven to.");
    module.def("write_output", write_output, py::arg("port"), py::arg("level"),
               "write_output(port, level)\n\nDrives output port (0 to 3) to level 0 or 1.");
    module.def("watch", watch, py::arg("port"), py::arg("callback"), py::arg("edges") = "both",
               py::arg("hold_ms") = 0, "Registers or replaces the watch on an input.");
    module.def("unwatch", unwatch, py::arg("port"),
               "unwatch(port)\n\nRemoves the watch on input port (0 to 3). Once it returns, the "
               "callback is not running (unless it is the caller itself) and is not called again.");
    module.def("_close_all", close_all, "Removes every watch; called at exit.");
    module.def(
        "_set_event_type",
        [](const py::object &type) {
            event_type.dec_ref();
            event_type = type;
            event_type.inc_ref();
        },
        "Sets the class that events are made of.");
}
