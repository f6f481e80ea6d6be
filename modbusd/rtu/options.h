// The gateway's settings: the serial bus behind the server, and which unit
// ids go to it. Parsed from text here; nothing is opened.
#ifndef MODBUSD_RTU_OPTIONS_H
#define MODBUSD_RTU_OPTIONS_H

#include <array>
#include <cstddef>

namespace modbusd {

constexpr int kMaxBusUnit = 247;   // unit ids 1..247 address devices; 0 is the broadcast
constexpr int kKeepInterface = -1; // --rtu-interface keep
constexpr int kOwnUnit = 255;      // the server's own inputs and outputs, unless --unit-id says

struct Rtu {
    const char *device = nullptr; // --rtu; null: no gateway
    int baud = 19200;
    char parity = 'E';     // 'N', 'E' or 'O'
    int stop_bits = 1;     // 1 or 2
    int interface = 1;     // the driver's code (rs485-2w), or kKeepInterface
    int timeout_ms = 1000; // for each attempt
    int retries = 1;       // attempts after the first
    // A request that waited this long for the bus is refused unsent; 0
    // until parse_options decides it from the time-out and the retries.
    int max_wait_ms = 0;
    bool answer_broadcasts = false; // a broadcast write is answered once sent
    // Sent to the bus, by unit id; never 0. A plain table: nothing in it
    // may throw, as the programs are built without exceptions.
    std::array<bool, kMaxBusUnit + 1> units{};
    bool units_given = false;

    bool enabled() const { return device != nullptr; }
    bool routes(int unit) const {
        return unit >= 1 && static_cast<std::size_t>(unit) < units.size() &&
               units[static_cast<std::size_t>(unit)];
    }
};

// Each returns false when the text is not a valid value, leaving `rtu` as it was.
bool parse_baud(const char *text, int *baud);
bool parse_framing(const char *text, Rtu &rtu);
bool parse_interface(const char *text, int *code);
bool parse_units(const char *text, Rtu &rtu);

// The unit ids as parse_units reads them, "1-10,20"; all of them (1-247)
// when none is set.
void format_units(const Rtu &rtu, char *text, std::size_t size);

// The interface's name as the options spell it, for a driver's code (0..3);
// null for any other code.
const char *interface_name(int code);

} // namespace modbusd

#endif
