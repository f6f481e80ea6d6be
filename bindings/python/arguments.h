// Python arguments of the module's calls, checked as the C library would and
// turned into its types; a bad value raises ValueError or TypeError naming the
// rule, before anything reaches the device.
#ifndef LINEIO_PYTHON_ARGUMENTS_H
#define LINEIO_PYTHON_ARGUMENTS_H

#include <cstdint>
#include <pybind11/pybind11.h>
#include <string>

namespace lineio_python {

// An input or output port, 0 to 3.
int port_of(const pybind11::handle &value);

// A level to drive, 0 or 1.
int level_of(const pybind11::handle &value);

// A hold time in milliseconds: 0, or 40 to 3600000 in steps of 20.
unsigned long hold_of(const pybind11::handle &value);

// The library's trigger for "rising", "falling" or "both".
int trigger_of(const std::string &edges);

// A poll interval in seconds, 100 us to 1 s, as whole microseconds.
unsigned long poll_interval_of(double seconds);

// A queue's own poll interval: None (0, the process's interval) or as
// poll_interval_of.
unsigned long queue_interval_of(const pybind11::handle &value);

// A queue's capacity in events, 1 to DIO_QUEUE_CAPACITY_MAX.
std::uint32_t capacity_of(const pybind11::handle &value);

} // namespace lineio_python

#endif
