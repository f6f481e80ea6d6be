#include "rtu_device.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

unsigned word(const uint8_t *at) {
    return (static_cast<unsigned>(at[0]) << 8U) | at[1];
}

void put(Frame &frame, unsigned value) {
    frame.push_back(static_cast<uint8_t>(value >> 8U));
    frame.push_back(static_cast<uint8_t>(value));
}

// A request's length from its first bytes; 0 when not known yet, or never.
std::size_t request_length(const Frame &bytes) {
    if (bytes.size() < 2) {
        return 0;
    }
    switch (bytes[1]) {
    case 15:
    case 16:
        return bytes.size() < 7 ? 0 : 9U + bytes[6];
    case 22:
        return 10;
    case 23:
        return bytes.size() < 11 ? 0 : 13U + bytes[10];
    default:
        return 8;
    }
}

Frame exception(const Frame &request, uint8_t code) {
    return {request[0], static_cast<uint8_t>(request[1] | 0x80U), code};
}

} // namespace

uint16_t line_crc(const uint8_t *data, std::size_t size) {
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
        }
    }
    return static_cast<uint16_t>(crc);
}

Frame with_crc(Frame frame) {
    const uint16_t crc = line_crc(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFFU));
    frame.push_back(static_cast<uint8_t>(crc >> 8U));
    return frame;
}

RtuDevice::RtuDevice(const std::string &path, std::set<int> units) : units_(std::move(units)) {
    for (int unit = 0; unit < 248; ++unit) {
        for (int address = 0; address < 256; ++address) {
            holding_[unit][address] = static_cast<uint16_t>(unit * 1000 + address);
            coils_[unit][address] = address % 3 == 0;
        }
    }
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
    thread_ = std::thread([this] { run(); });
}

RtuDevice::~RtuDevice() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<Frame> RtuDevice::received() {
    const std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

uint16_t RtuDevice::holding(int unit, int address) {
    const std::lock_guard<std::mutex> guard(lock_);
    return holding_[unit][address];
}

bool RtuDevice::coil(int unit, int address) {
    const std::lock_guard<std::mutex> guard(lock_);
    return coils_[unit][address];
}

void RtuDevice::run() {
    Frame pending;
    while (!stop_.load()) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) {
            continue;
        }
        uint8_t buffer[512];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + got);
        for (std::size_t length;
             (length = request_length(pending)) > 0 && pending.size() >= length;) {
            const Frame request(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            serve(request);
        }
    }
}

void RtuDevice::serve(const Frame &request) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(request);
    }
    const std::size_t size = request.size();
    const uint16_t crc = line_crc(request.data(), size - 2);
    if (request[size - 2] != (crc & 0xFFU) || request[size - 1] != (crc >> 8U)) {
        return; // a device ignores a frame it did not hear right
    }
    const int unit = request[0];
    if (unit != 0 && units_.count(unit) == 0) {
        return;
    }
    Frame reply = reply_to(request);
    if (unit == 0 || silent.load()) {
        return;
    }
    if (answer_as.load() != 0) {
        reply[0] = static_cast<uint8_t>(answer_as.load());
    }
    reply = with_crc(reply);
    if (garble.load() > 0) {
        garble.fetch_sub(1);
        reply.back() ^= 0x5AU;
    }
    if (echo_noise.load()) {
        reply.insert(reply.begin(), 0x00);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    [[maybe_unused]] const ssize_t written = write(fd_, reply.data(), reply.size());
}

// The answer without its CRC; writes land in every unit for a broadcast.
Frame RtuDevice::reply_to(const Frame &request) {
    const std::lock_guard<std::mutex> guard(lock_);
    const uint8_t *pdu = request.data() + 1;
    const unsigned function = pdu[0];
    const unsigned address = word(pdu + 1);
    const unsigned count = word(pdu + 3);
    const int unit = request[0];
    std::vector<int> targets;
    if (unit == 0) {
        targets.assign(units_.begin(), units_.end());
    } else {
        targets.push_back(unit);
    }
    const auto in_range = [&](unsigned n) { return address + n <= 256; };
    Frame reply{request[0], static_cast<uint8_t>(function)};
    switch (function) {
    case 1:
    case 2: {
        if (!in_range(count)) {
            return exception(request, 2);
        }
        reply.push_back(static_cast<uint8_t>((count + 7) / 8));
        for (unsigned byte = 0; byte < (count + 7) / 8; ++byte) {
            uint8_t bits = 0;
            for (unsigned bit = 0; bit < 8 && byte * 8 + bit < count; ++bit) {
                const unsigned at = address + byte * 8 + bit;
                const bool on = function == 1 ? coils_[unit][at] : at % 2 == 1;
                bits = static_cast<uint8_t>(bits | (on ? 1U << bit : 0U));
            }
            reply.push_back(bits);
        }
        return reply;
    }
    case 3:
    case 4:
        if (!in_range(count)) {
            return exception(request, 2);
        }
        reply.push_back(static_cast<uint8_t>(2 * count));
        for (unsigned i = 0; i < count; ++i) {
            put(reply, function == 3 ? holding_[unit][address + i] : 0x1000U + address + i);
        }
        return reply;
    case 5:
    case 6:
        if (!in_range(1)) {
            return exception(request, 2);
        }
        for (const int each : targets) {
            if (function == 5) {
                coils_[each][address] = count == 0xFF00;
            } else {
                holding_[each][address] = static_cast<uint16_t>(count);
            }
        }
        return Frame(request.begin(), request.end() - 2);
    case 15:
    case 16:
        if (!in_range(count)) {
            return exception(request, 2);
        }
        for (const int each : targets) {
            for (unsigned i = 0; i < count; ++i) {
                if (function == 15) {
                    coils_[each][address + i] = ((pdu[6 + i / 8] >> (i % 8)) & 1U) != 0;
                } else {
                    holding_[each][address + i] = static_cast<uint16_t>(word(pdu + 6 + 2 * i));
                }
            }
        }
        return Frame(request.begin(), request.begin() + 6);
    case 22:
        if (!in_range(1)) {
            return exception(request, 2);
        }
        for (const int each : targets) {
            const unsigned value = holding_[each][address];
            holding_[each][address] =
                static_cast<uint16_t>((value & count) | (word(pdu + 5) & ~count));
        }
        return Frame(request.begin(), request.end() - 2);
    case 23: {
        const unsigned write_address = word(pdu + 5);
        const unsigned write_count = word(pdu + 7);
        if (!in_range(count) || write_address + write_count > 256) {
            return exception(request, 2);
        }
        for (unsigned i = 0; i < write_count; ++i) {
            holding_[unit][write_address + i] = static_cast<uint16_t>(word(pdu + 10 + 2 * i));
        }
        reply.push_back(static_cast<uint8_t>(2 * count));
        for (unsigned i = 0; i < count; ++i) {
            put(reply, holding_[unit][address + i]);
        }
        return reply;
    }
    default:
        return exception(request, 1);
    }
}
