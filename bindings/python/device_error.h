// DeviceError and its subclasses are Python classes of the package: the core
// raises them through a factory the package hands it at import.
#ifndef LINEIO_PYTHON_DEVICE_ERROR_H
#define LINEIO_PYTHON_DEVICE_ERROR_H

#include <pybind11/pybind11.h>

namespace lineio_python {

// factory(errno, line, level=None) returns the exception to raise.
void set_device_error_factory(const pybind11::object &factory);

// Raises the device error for `line` ("input 0", "output 3") failing with `error`.
[[noreturn]] void raise_device(const char *kind, int port, int error);

// Raises the device error for a call on several lines ("inputs 0-3").
[[noreturn]] void raise_device(const char *kind, const char *ports, int error);

// Raises the device error for a read that reported a level other than 0 or 1.
[[noreturn]] void raise_odd_level(const char *kind, int port, int level);

} // namespace lineio_python

#endif
