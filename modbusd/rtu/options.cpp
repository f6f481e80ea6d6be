/*
 * Turns option text into the fields of Rtu, and a unit table back into text. Each parser works on
 * local values and stores them only once the whole text has passed, so a refused value changes
 * nothing. Rates and unit ids share one digit reader, which hands back where it stopped so that
 * the caller decides what may follow.
 */
#include "rtu/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace modbusd {

namespace {

// A rate added here also needs a row in speed_of in port.cpp, which falls back to 19200 for one it
// lacks.
constexpr int kRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                          57600, 115200, 230400, 460800, 921600};
// The index is the code handed to the driver, so the order is fixed; the lookups below bound it
// with a literal 4.
constexpr const char *kInterfaces[] = {"rs232", "rs485-2w", "rs422", "rs485-4w"}; // by code

// A decimal number of at most seven digits, digits only; the rest of the
// text after it in *end.
bool decimal(const char *text, int *value, const char **end) {
    int result = 0;
    const char *at = text;
    // Seven digits keep the result within 9999999, so the int cannot overflow; an eighth digit
    // fails the check below instead of being cut off.
    for (; *at >= '0' && *at <= '9' && at - text < 7; ++at) {
        result = result * 10 + (*at - '0');
    }
    if (at == text || (*at >= '0' && *at <= '9')) {
        return false;
    }
    *value = result;
    *end = at;
    return true;
}

} // namespace

bool parse_baud(const char *text, int *baud) {
    int value = 0;
    const char *end = nullptr;
    if (!decimal(text, &value, &end) || *end != '\0') {
        return false;
    }
    if (std::find(std::begin(kRates), std::end(kRates), value) == std::end(kRates)) {
        return false;
    }
    *baud = value;
    return true;
}

bool parse_framing(const char *text, Rtu &rtu) {
    static constexpr struct {
        const char *name;
        char parity;
        int stop_bits;
    } kFramings[] = {{"8N1", 'N', 1}, {"8E1", 'E', 1}, {"8O1", 'O', 1}, {"8N2", 'N', 2}};
    for (const auto &framing : kFramings) {
        if (std::strcmp(text, framing.name) == 0) {
            rtu.parity = framing.parity;
            rtu.stop_bits = framing.stop_bits;
            return true;
        }
    }
    return false;
}

bool parse_interface(const char *text, int *code) {
    if (std::strcmp(text, "keep") == 0) {
        *code = kKeepInterface;
        return true;
    }
    for (int each = 0; each < 4; ++each) {
        if (std::strcmp(text, kInterfaces[each]) == 0) {
            *code = each;
            return true;
        }
    }
    return false;
}

const char *interface_name(int code) {
    return code >= 0 && code < 4 ? kInterfaces[code] : nullptr;
}

// "1-10,20": ids and ranges of ids, each from 1 to 247, a range's first not
// past its last.
bool parse_units(const char *text, Rtu &rtu) {
    std::array<bool, kMaxBusUnit + 1> units{};
    const char *at = text;
    for (;;) {
        int first = 0;
        int last = 0;
        if (!decimal(at, &first, &at)) {
            return false;
        }
        last = first;
        if (*at == '-' && !decimal(at + 1, &last, &at)) {
            return false;
        }
        // These three tests together keep every index of the loop below inside the table; "10-5"
        // and "0" both fail here.
        if (first < 1 || last > kMaxBusUnit || first > last) {
            return false;
        }
        for (int unit = first; unit <= last; ++unit) {
            units[static_cast<std::size_t>(unit)] = true;
        }
        if (*at == '\0') {
            break;
        }
        // After a trailing comma the next round finds no digits, so "1," is refused.
        if (*at++ != ',') {
            return false;
        }
    }
    rtu.units = units;
    rtu.units_given = true;
    return true;
}

void format_units(const Rtu &rtu, char *text, std::size_t size) {
    std::size_t used = 0;
    text[0] = '\0';
    for (int first = 1; first <= kMaxBusUnit; ++first) {
        if (!rtu.routes(first)) {
            continue;
        }
        int last = first;
        while (last < kMaxBusUnit && rtu.routes(last + 1)) {
            ++last;
        }
        const int written = first == last ? std::snprintf(text + used, size - used, "%s%d",
                                                          used == 0 ? "" : ",", first)
                                          : std::snprintf(text + used, size - used, "%s%d-%d",
                                                          used == 0 ? "" : ",", first, last);
        // snprintf returns the length it wanted, even when cut short; the clamp keeps size - used
        // at 1 or more, so later writes stay in the buffer. `size` must not be 0.
        used = std::min(size - 1, used + static_cast<std::size_t>(written));
        // Resumes after the run: units 1, 2, 3 and 5 give "1-3,5".
        first = last;
    }
    if (used == 0) {
        std::snprintf(text, size, "1-%d", kMaxBusUnit);
    }
}

} // namespace modbusd
