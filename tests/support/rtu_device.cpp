/*
 * Plays one or more Modbus RTU devices on a terminal, with a single thread doing all the line
 * work. In that thread run reads bytes, take cuts them into requests, serve records each one and
 * queues the answer that reply_to builds, and send_due writes queued bytes at the pace of the set
 * line speed. lock_ guards what tests look at meanwhile: the heard frames, holding registers and
 * coils. The pending bytes and the output queue are touched by the thread alone and need no lock,
 * and the settings that change its behaviour are read atomically as it goes.
 */
#include "rtu_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long long kMs = 1000000;
constexpr long long kSecondNs = 1000 * kMs;

unsigned word(const uint8_t *at) {
    // High byte first: 0x01 0x2C is 300.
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
    // Lengths include the unit in front and the two CRC bytes at the end, so the shortest request,
    // function 17, has 4.
    switch (bytes[1]) {
    case 17:
        return 4;
    case 43:
        return 7;
    case 15:
    case 16:
        // Byte 6 gives the number of data bytes. Writing two registers sends 4 of them, so the
        // request is 9 + 4 = 13 bytes long.
        return bytes.size() < 7 ? 0 : 9U + bytes[6];
    case 22:
        return 10;
    case 23:
        return bytes.size() < 11 ? 0 : 13U + bytes[10];
    default:
        // Unit, function, two words and the CRC. Unknown functions are taken to be this long too,
        // and reply_to then refuses them.
        return 8;
    }
}

Frame exception(const Frame &request, uint8_t code) {
    // The top bit of the function marks a refusal: 3 becomes 0x83.
    return {request[0], static_cast<uint8_t>(request[1] | 0x80U), code};
}

// Read device identification, basic objects as a stream from the one asked.
Frame identification(const Frame &request) {
    static const std::string objects[] = {"lineio", "RTU-1", "1.0"};
    if (request[2] != 14) {
        return exception(request, 1);
    }
    if (request[3] != 1) {
        return exception(request, 3);
    }
    const unsigned first = request[4] < std::size(objects) ? request[4] : 0; // else from the start
    // Conformity 0x01, basic objects streamed; no more follow, so no next object.
    Frame reply{request[0], 43, 14, 1, 0x01, 0x00, 0x00};
    // Asked from object 1, the reply counts 3 - 1 = 2 objects and carries numbers 1 and 2.
    reply.push_back(static_cast<uint8_t>(std::size(objects) - first));
    for (unsigned id = first; id < std::size(objects); ++id) {
        reply.push_back(static_cast<uint8_t>(id));
        reply.push_back(static_cast<uint8_t>(objects[id].size()));
        reply.insert(reply.end(), objects[id].begin(), objects[id].end());
    }
    return reply;
}

} // namespace

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t line_crc(const uint8_t *data, std::size_t size) {
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Works from the lowest bit up, so 0xA001 is the polynomial 0x8005 with its bits
            // reversed.
            crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
        }
    }
    return static_cast<uint16_t>(crc);
}

Frame with_crc(Frame frame) {
    const uint16_t crc = line_crc(frame.data(), frame.size());
    // Low byte first, unlike the words inside a frame: a CRC of 0x1234 goes out as 0x34 0x12.
    frame.push_back(static_cast<uint8_t>(crc & 0xFFU));
    frame.push_back(static_cast<uint8_t>(crc >> 8U));
    return frame;
}

RtuDevice::RtuDevice(const std::string &path, std::set<int> units) : units_(std::move(units)) {
    for (int unit = 0; unit < 248; ++unit) {
        for (int address = 0; address < 256; ++address) {
            // Start values tell units and addresses apart: unit 5, address 7 holds 5007. From unit
            // 66 on they wrap at 16 bits, so unit 66, address 0 holds 464.
            holding_[unit][address] = static_cast<uint16_t>(unit * 1000 + address);
            coils_[unit][address] = address % 3 == 0;
        }
    }
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Without a terminal no thread starts; the tables can still be read and the destructor has
    // nothing to join or close.
    if (fd_ < 0) {
        return;
    }
    termios settings{};
    tcgetattr(fd_, &settings);
    // Raw mode is set before the thread starts, or the terminal could echo or translate bytes of a
    // frame.
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
    thread_ = std::thread([this] { run(); });
}

RtuDevice::~RtuDevice() {
    // The order matters: the thread must have ended before fd_ is closed, since it reads and
    // writes there until it sees the flag.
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
    std::vector<Frame> frames;
    for (const Heard &each : heard_) {
        frames.push_back(each.frame);
    }
    return frames;
}

std::vector<Heard> RtuDevice::heard() {
    const std::lock_guard<std::mutex> guard(lock_);
    return heard_;
}

uint16_t RtuDevice::holding(int unit, int address) {
    const std::lock_guard<std::mutex> guard(lock_);
    return holding_[unit][address];
}

bool RtuDevice::coil(int unit, int address) {
    const std::lock_guard<std::mutex> guard(lock_);
    return coils_[unit][address];
}

long long RtuDevice::char_ns() const {
    const int baud = line_baud.load();
    // At 9600 baud and 10 bits a character takes 1041666 ns. A speed of 0 turns pacing off.
    return baud > 0 ? kSecondNs * char_bits.load() / baud : 0;
}

// Reads and writes on one thread, as a device's UART would: what is due
// goes out, then the line is watched until the next thing is due.
void RtuDevice::run() {
    while (!stop_.load()) {
        send_due(steady_ns());
        const long long now = steady_ns();
        // An overdue moment would give a negative time, which ppoll rejects.
        const long long wait = std::max(0LL, next_due(now) - now);
        const timespec until{static_cast<time_t>(wait / kSecondNs),
                             static_cast<long>(wait % kSecondNs)};
        pollfd ready{fd_, POLLIN, 0};
        if (ppoll(&ready, 1, &until, nullptr) != 1) {
            continue;
        }
        uint8_t buffer[512];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            take(buffer, static_cast<std::size_t>(got), steady_ns());
        } else if (got == 0 || errno != EAGAIN) {
            nanosleep(&until, nullptr); // the program has closed its end: no spinning on it
        }
    }
}

void RtuDevice::take(const uint8_t *bytes, std::size_t size, long long now) {
    // The time of the first byte is kept while a request arrives over several reads.
    if (pending_.empty()) {
        pending_first_ns_ = now;
    }
    pending_.insert(pending_.end(), bytes, bytes + size);
    // One read may hold several requests, or only part of one, which stays in pending_ for the
    // next read.
    for (std::size_t length;
         (length = request_length(pending_)) > 0 && pending_.size() >= length;) {
        const Frame request(pending_.begin(), pending_.begin() + static_cast<long>(length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
        serve(request, pending_first_ns_, now);
        pending_first_ns_ = now; // what is left came with this read
    }
}

void RtuDevice::serve(const Frame &request, long long first_ns, long long last_ns) {
    long answers = 0;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // The place of this request in heard_, so that send_due can fill in the reply time later.
        // An index stays right when the vector grows and moves.
        answers = static_cast<long>(heard_.size());
        // Recorded before the checks below, so tests also see damaged frames and those for other
        // units.
        heard_.push_back({request, first_ns, last_ns, 0});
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
    // Built even when nothing will be sent, because reply_to also carries out the writes of a
    // broadcast or a silent device.
    Frame reply = reply_to(request);
    if (unit == 0 || silent.load()) {
        return;
    }
    // Changed before the CRC is added: the answer comes from the wrong unit but is otherwise a
    // valid frame.
    if (answer_as.load() != 0) {
        reply[0] = static_cast<uint8_t>(answer_as.load());
    }
    reply = with_crc(reply);
    // Counts the answers still to be spoilt. The flip comes after the CRC was added, so the check
    // must fail.
    if (garble.load() > 0) {
        garble.fetch_sub(1);
        reply.back() ^= 0x5AU;
    }
    if (echo_noise.load()) {
        reply.insert(reply.begin(), 0x00);
    }
    const long long delay_ns = kMs * delay_ms.load();
    const bool was_idle = out_.empty();
    if (glitch_ms.load() > 0) {
        // The stray byte goes out after the usual delay and the answer follows glitch_ms later.
        // The -1 says that no heard request is waiting for this entry's time.
        out_.push_back({{0x00}, delay_ns, -1});
        out_.push_back({reply, kMs * glitch_ms.load(), answers});
    } else {
        out_.push_back({reply, delay_ns, answers});
    }
    // Only an empty queue needs starting here; otherwise send_due starts this answer when the one
    // before it is out. The delay counts from the read that completed the request.
    if (was_idle) {
        come_up(last_ns);
    }
}

// The front of out_ waits its gap from now.
void RtuDevice::come_up(long long now) {
    out_sent_ = 0;
    out_start_ns_ = out_.empty() ? 0 : now + out_.front().gap_ns;
}

// The front's bytes whose last bit has passed on the line, and babble
// between answers.
void RtuDevice::send_due(long long now) {
    const long long each = char_ns();
    if (!out_.empty() && now >= out_start_ns_) {
        Out &front = out_.front();
        // Only whole characters count: at 1 ms each, 3.5 ms after the start 3 bytes are due. With
        // pacing off all are due at once, which also avoids dividing by zero.
        const std::size_t due =
            each == 0 ? front.bytes.size()
                      : std::min(front.bytes.size(),
                                 static_cast<std::size_t>((now - out_start_ns_) / each));
        long long before = 0;
        if (due > out_sent_) {
            before = steady_ns();
            const ssize_t written = write(fd_, front.bytes.data() + out_sent_, due - out_sent_);
            // A full terminal leaves out_sent_ as it was, so the same bytes are tried again next
            // round.
            if (written >= 0 || errno != EAGAIN) { // a line that is gone takes it all
                out_sent_ = written >= 0 ? out_sent_ + static_cast<std::size_t>(written) : due;
            }
        }
        if (out_sent_ == front.bytes.size()) {
            if (front.answers >= 0) {
                const std::lock_guard<std::mutex> guard(lock_);
                // The time was taken just before the write that finished the answer, so it cannot
                // be later than the moment a reader gets the last byte.
                heard_[static_cast<std::size_t>(front.answers)].replied_ns = before;
            }
            out_.pop_front();
            come_up(now);
            next_noise_ns_ = std::max(next_noise_ns_, now + (each > 0 ? each : kMs));
        }
        // Returns even when no byte was due, so that noise cannot land inside an answer.
        return;
    }
    if (babble.load() && now >= next_noise_ns_) {
        const uint8_t noise = 0xFF; // unit 255 is no device's: no frame starts here
        [[maybe_unused]] const ssize_t written = write(fd_, &noise, 1);
        next_noise_ns_ = now + (each > 0 ? each : kMs);
    }
}

// The next moment something goes out; a while at most, to notice the stop.
long long RtuDevice::next_due(long long now) const {
    long long next = now + 20 * kMs;
    if (!out_.empty()) {
        const long long each = char_ns();
        // The moment the next byte's last bit has passed: with 3 bytes sent at 1 ms each, 4 ms
        // after the start.
        next = std::min(next, out_start_ns_ + each * static_cast<long long>(out_sent_ + 1));
    }
    // Mirrors send_due, which makes no noise during an answer. Counting a noise time already past
    // would cut the wait to zero and keep the loop spinning.
    if (babble.load() && (out_.empty() || now < out_start_ns_)) {
        next = std::min(next, next_noise_ns_);
    }
    return next;
}

// The answer without its CRC; writes land in every unit for a broadcast.
Frame RtuDevice::reply_to(const Frame &request) {
    // Held for the whole request, so a test never sees a write of several registers half done.
    const std::lock_guard<std::mutex> guard(lock_);
    // Skips the unit: pdu[0] is the function, the address starts at pdu[1] and the second word at
    // pdu[3].
    const uint8_t *pdu = request.data() + 1;
    const unsigned function = pdu[0];
    // Those that address no data, some too short to hold an address.
    switch (function) {
    case 8: // diagnostics: every sub-function echoed, as the echo query is
        return Frame(request.begin(), request.end() - 2);
    case 17: // report server id: "RTU", the unit, running
        return {request[0], 17, 5, 'R', 'T', 'U', request[0], 0xFF};
    case 43:
        return identification(request);
    default:
        break;
    }
    const unsigned address = word(pdu + 1);
    const unsigned count = word(pdu + 3);
    const int unit = request[0];
    std::vector<int> targets;
    if (unit == 0) {
        targets.assign(units_.begin(), units_.end());
    } else {
        targets.push_back(unit);
    }
    // The tables have 256 entries per unit: 6 from address 250 fit, 7 do not.
    const auto in_range = [&](unsigned n) { return address + n <= 256; };
    Frame reply{request[0], static_cast<uint8_t>(function)};
    switch (function) {
    case 1:
    case 2: {
        if (!in_range(count)) {
            return exception(request, 2);
        }
        // Rounded up to whole bytes: 10 coils take 2, the first coil in the lowest bit and the
        // unused bits zero.
        reply.push_back(static_cast<uint8_t>((count + 7) / 8));
        for (unsigned byte = 0; byte < (count + 7) / 8; ++byte) {
            uint8_t bits = 0;
            for (unsigned bit = 0; bit < 8 && byte * 8 + bit < count; ++bit) {
                const unsigned at = address + byte * 8 + bit;
                // Function 2 has no table: odd addresses read as on.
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
            // Function 4 has no table either: address 5 reads as 0x1005.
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
                // Here the second word is the value, not a count: 0xFF00 switches the coil on and
                // anything else off.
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
                    // Bits are packed lowest first: for i = 9 the coil is bit 1 of pdu[7].
                    coils_[each][address + i] = ((pdu[6 + i / 8] >> (i % 8)) & 1U) != 0;
                } else {
                    holding_[each][address + i] = static_cast<uint16_t>(word(pdu + 6 + 2 * i));
                }
            }
        }
        // Unit, function, address and count are repeated without the data.
        return Frame(request.begin(), request.begin() + 6);
    case 22:
        if (!in_range(1)) {
            return exception(request, 2);
        }
        for (const int each : targets) {
            const unsigned value = holding_[each][address];
            // The second word is the mask of bits to keep; the others come from the third word.
            // With 0x00FF stored, mask 0x0F0F and third word 0x3030, the result is 0x303F.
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
        // Writes come before the read, so where the two ranges overlap the answer shows the new
        // values.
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
