// The --allow list: address ranges in CIDR form, IPv4 or IPv6. An IPv4 range
// also matches IPv4 clients that arrive on a dual-stack socket as
// ::ffff:a.b.c.d.
#ifndef MODBUSD_ALLOW_H
#define MODBUSD_ALLOW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace modbusd {

struct Range {
    std::array<uint8_t, 16> address{}; // IPv4 as ::ffff:a.b.c.d
    unsigned prefix = 0;               // over the 128 bits
};

// "10.0.0.0/8", "fd00::/8", or a single address. False for anything else,
// or for bits set beyond the prefix.
bool parse_range(const char *text, Range *range);

// The range as parse_range reads it, always with its prefix: "10.0.0.0/8",
// "fd00::/8"; an IPv4 range in IPv4's form.
void format_range(const Range &range, char *text, std::size_t size);

// The client's address as 16 bytes, IPv4 mapped. False for other families.
bool client_address(const sockaddr *address, std::array<uint8_t, 16> *bytes);

bool in_range(const Range &range, const std::array<uint8_t, 16> &address);

} // namespace modbusd

#endif
