/*
 * Integer arguments take one path: integer_of turns the object into a Python int or raises
 * TypeError, within narrows it to a C range, and the caller raises ValueError with its own rule
 * when nothing comes back. Intervals take another, as floating seconds rounded to microseconds.
 * The functions share no state, but need the GIL, since they touch Python objects and build Python
 * errors.
 */
#include "arguments.h"

#include "dio.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace py = pybind11;

namespace lineio_python {

namespace {

// The value as an integer of any size, as int() would take it for an index;
// a float or a string is a TypeError.
py::int_ integer_of(const py::handle &value, const char *name) {
    PyObject *index = PyNumber_Index(value.ptr());
    // Whatever error the failed conversion left is cleared first, so the TypeError naming the
    // argument is the one the caller sees.
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an int, got " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    return py::reinterpret_steal<py::int_>(index);
}

// The integer when it lies within [low, high]; none when outside, however large.
std::optional<long long> within(const py::int_ &value, long long low, long long high) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // For 2**70 the conversion reports overflow and returns -1, so the flag, not the number, shows
    // that the value did not fit.
    if (overflow != 0 || number < low || number > high) {
        return std::nullopt;
    }
    return number;
}

std::string text_of(const py::handle &value) {
    return py::str(value).cast<std::string>();
}

} // namespace

int port_of(const py::handle &value) {
    const py::int_ number = integer_of(value, "port");
    const auto port = within(number, 0, DIO_PORT_COUNT - 1);
    if (!port) {
        throw py::value_error("port must be 0 to 3, got " + text_of(number));
    }
    return static_cast<int>(*port);
}

int level_of(const py::handle &value) {
    const py::int_ number = integer_of(value, "level");
    const auto level = within(number, 0, 1);
    if (!level) {
        throw py::value_error("level must be 0 or 1, got " + text_of(number));
    }
    return static_cast<int>(*level);
}

unsigned long hold_of(const py::handle &value) {
    const py::int_ number = integer_of(value, "hold_ms");
    const auto hold = within(number, 0, static_cast<long long>(DIO_HOLD_MAX_MS));
    // 0 passes on its own; 20 fails the minimum of 40, 50 fails the step (50 % 20 is 10), and 60
    // passes.
    const bool stepped =
        hold && (*hold == 0 || (*hold >= static_cast<long long>(DIO_HOLD_MIN_MS) &&
                                *hold % static_cast<long long>(DIO_HOLD_STEP_MS) == 0));
    if (!stepped) {
        throw py::value_error("hold_ms must be 0, or 40 to 3600000 in steps of 20, got " +
                              text_of(number));
    }
    return static_cast<unsigned long>(*hold);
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

unsigned long poll_interval_of(double seconds) {
    constexpr double kMicrosecond = 1e-6;
    const double low = static_cast<double>(DIO_POLL_INTERVAL_MIN_US) * kMicrosecond;
    const double high = static_cast<double>(DIO_POLL_INTERVAL_MAX_US) * kMicrosecond;
    // Written so that NaN fails too.
    if (!(seconds >= low && seconds <= high)) {
        throw py::value_error("poll interval must be 0.0001 to 1 seconds (100 us to 1 s), got " +
                              text_of(py::float_(seconds)));
    }
    // Rounds, because the division may land just below a whole number: 0.00025 s must give 250,
    // not 249. The clamp then keeps the rounded result within the library's limits.
    const auto microseconds = static_cast<unsigned long>(std::llround(seconds / kMicrosecond));
    return std::clamp(microseconds, DIO_POLL_INTERVAL_MIN_US, DIO_POLL_INTERVAL_MAX_US);
}

unsigned long queue_interval_of(const py::handle &value) {
    if (value.is_none()) {
        // 0 cannot be mistaken for a given interval, since poll_interval_of returns nothing below
        // the library's minimum.
        return 0;
    }
    if (PyFloat_Check(value.ptr()) == 0 && PyLong_Check(value.ptr()) == 0) {
        throw py::type_error(
            std::string("poll_interval must be a number of seconds or None, got ") +
            Py_TYPE(value.ptr())->tp_name);
    }
    return poll_interval_of(value.cast<double>());
}

std::uint32_t capacity_of(const py::handle &value) {
    const py::int_ number = integer_of(value, "maxsize");
    // Starts at 1: a maxsize of 0 is refused and does not mean unbounded, as it would for Python's
    // queue.Queue.
    const auto capacity = within(number, 1, static_cast<long long>(DIO_QUEUE_CAPACITY_MAX));
    if (!capacity) {
        throw py::value_error("maxsize must be 1 to " + std::to_string(DIO_QUEUE_CAPACITY_MAX) +
                              ", got " + text_of(number));
    }
    return static_cast<std::uint32_t>(*capacity);
}

} // namespace lineio_python
