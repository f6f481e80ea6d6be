/*
 * Brings address ranges and client addresses into one 16-byte form, so that matching is a plain
 * comparison of leading bits, whatever the family. parse_range builds a Range from text,
 * client_address converts a socket address, and in_range compares the two; format_range turns a
 * Range back into text.
 */
#include "allow.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace modbusd {

namespace {

constexpr unsigned kMappedPrefix = 96; // ::ffff:0:0/96

void map_v4(const uint8_t *v4, std::array<uint8_t, 16> *bytes) {
    *bytes = {};
    (*bytes)[10] = 0xff;
    (*bytes)[11] = 0xff;
    std::memcpy(bytes->data() + 12, v4, 4);
}

// Three digits at most keep the value under 1000, so it cannot overflow; signs and spaces are
// refused.
bool parse_prefix(const char *text, unsigned limit, unsigned *prefix) {
    if (*text == '\0' || std::strlen(text) > 3) {
        return false;
    }
    unsigned value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(*text - '0');
    }
    *prefix = value;
    return value <= limit;
}

bool host_bits_clear(const Range &range) {
    for (unsigned bit = range.prefix; bit < 128; ++bit) {
        if ((range.address[bit / 8] & (0x80U >> (bit % 8))) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_range(const char *text, Range *range) {
    char address[64];
    const char *slash = std::strchr(text, '/');
    const std::size_t length =
        slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
    if (length == 0 || length >= sizeof address) {
        return false;
    }
    // inet_pton needs a terminated string, so the part before the slash is copied out.
    std::memcpy(address, text, length);
    address[length] = '\0';
    Range parsed;
    uint8_t v4[4];
    unsigned prefix = 0;
    if (inet_pton(AF_INET, address, v4) == 1) {
        map_v4(v4, &parsed.address);
        if (slash != nullptr && !parse_prefix(slash + 1, 32, &prefix)) {
            return false;
        }
        parsed.prefix = kMappedPrefix + (slash != nullptr ? prefix : 32);
    } else if (inet_pton(AF_INET6, address, parsed.address.data()) == 1) {
        if (slash != nullptr && !parse_prefix(slash + 1, 128, &prefix)) {
            return false;
        }
        parsed.prefix = slash != nullptr ? prefix : 128;
    } else {
        return false;
    }
    if (!host_bits_clear(parsed)) {
        return false;
    }
    *range = parsed;
    return true;
}

void format_range(const Range &range, char *text, std::size_t size) {
    std::array<uint8_t, 16> mapped{};
    map_v4(range.address.data() + 12, &mapped);
    // A mapped range typed in IPv6 form also prints as IPv4; the prefix test keeps the subtraction
    // below from wrapping.
    const bool v4 = range.prefix >= kMappedPrefix && mapped == range.address;
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, range.address.data() + (v4 ? 12 : 0), address,
              sizeof address);
    std::snprintf(text, size, "%s/%u", address, range.prefix - (v4 ? kMappedPrefix : 0));
}

// The memory behind `address` must hold the whole structure of its family, as that much is copied.
bool client_address(const sockaddr *address, std::array<uint8_t, 16> *bytes) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        map_v4(reinterpret_cast<const uint8_t *>(&v4.sin_addr), bytes);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::memcpy(bytes->data(), &v6.sin6_addr, 16);
        return true;
    }
    return false;
}

bool in_range(const Range &range, const std::array<uint8_t, 16> &address) {
    for (unsigned bit = 0; bit < range.prefix; ++bit) {
        const unsigned mask = 0x80U >> (bit % 8);
        if ((range.address[bit / 8] & mask) != (address[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

} // namespace modbusd
