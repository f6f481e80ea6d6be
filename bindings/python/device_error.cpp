/*
 * Calls the package's factory to build each exception, sets it as Python's current error and
 * throws error_already_set, so pybind11 hands it to the caller; all of it needs the GIL.
 */
#include "device_error.h"

#include <cerrno>
#include <string>

namespace py = pybind11;

namespace lineio_python {

namespace {

py::handle factory_; // set once at import, never released

[[noreturn]] void raise_made(const py::object &error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

std::string line_of(const char *kind, int port) {
    return std::string(kind) + " " + std::to_string(port);
}

} // namespace

void set_device_error_factory(const py::object &factory) {
    factory_.dec_ref();
    factory_ = factory;
    factory_.inc_ref();
}

void raise_device(const char *kind, int port, int error) {
    raise_made(factory_(error, line_of(kind, port)));
}

void raise_device(const char *kind, const char *ports, int error) {
    raise_made(factory_(error, std::string(kind) + " " + ports));
}

void raise_odd_level(const char *kind, int port, int level) {
    // The read itself succeeded and left no errno to report, so EIO stands in and the level goes
    // along.
    raise_made(factory_(EIO, line_of(kind, port), level));
}

} // namespace lineio_python
