// A Modbus RTU device on the far end of a simulated serial port, on a thread
// of its own: several units, each with coils, discrete inputs, holding and
// input registers at addresses 0 to 255, and the faults of meters in the
// field, which a test switches on: late, glitching, babbling, garbled,
// answering as another unit, and taking a real line's time over a reply.
#ifndef TESTS_RTU_DEVICE_H
#define TESTS_RTU_DEVICE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Frame = std::vector<uint8_t>;

// The serial line's CRC, computed bit by bit: a second opinion on the gateway's.
uint16_t line_crc(const uint8_t *data, std::size_t size);
Frame with_crc(Frame frame);

// The clock of the device's times: the steady clock (CLOCK_MONOTONIC), in ns.
long long steady_ns();

struct Heard {
    Frame frame;             // CRC included
    long long first_byte_ns; // after the read that brought its first byte
    long long last_byte_ns;  // after the read that brought its last byte
    // Just before the write that ended its answer, so never after the gateway
    // could have read that answer's end; 0 while unanswered, or for good.
    long long replied_ns;
};

class RtuDevice {
  public:
    // Opens `path` (the port's other end) and answers for `units`.
    RtuDevice(const std::string &path, std::set<int> units);
    ~RtuDevice();
    RtuDevice(const RtuDevice &) = delete;
    RtuDevice &operator=(const RtuDevice &) = delete;

    bool attached() const { return fd_ >= 0; }
    // Every frame received, its CRC included, in order.
    std::vector<Frame> received();
    std::vector<Heard> heard();
    uint16_t holding(int unit, int address);
    bool coil(int unit, int address);

    std::atomic<int> delay_ms{0};        // each answer this late
    std::atomic<int> garble{0};          // this many answers go out with a wrong CRC
    std::atomic<int> answer_as{0};       // non-zero: answers carry this unit instead
    std::atomic<bool> silent{false};     // hears, never answers
    std::atomic<bool> echo_noise{false}; // a byte of noise right before each answer
    // Non-zero: a transmitter switching on, a noise byte this long before each answer.
    std::atomic<int> glitch_ms{0};
    // 0xFF bytes one character time apart (1 ms at line_baud 0), which never
    // leaves the line quiet for 3.5 characters; answers go out whole among them.
    std::atomic<bool> babble{false};
    // Non-zero: answers take their time on the line at this rate, a byte
    // going out as a receiver would have it whole.
    std::atomic<int> line_baud{0};
    std::atomic<int> char_bits{10}; // 10 for 8N1, 11 for 8E1, 8O1 and 8N2

  private:
    // Bytes on their way out: after `gap_ns` of silence from when they come
    // up, at the line's pace.
    struct Out {
        Frame bytes;
        long long gap_ns;
        long answers; // the heard_ entry it answers, or -1
    };
    void run();
    void take(const uint8_t *bytes, std::size_t size, long long now);
    void serve(const Frame &request, long long first_ns, long long last_ns);
    Frame reply_to(const Frame &request);
    long long char_ns() const;
    void come_up(long long now);
    void send_due(long long now);
    long long next_due(long long now) const;

    int fd_ = -1;
    std::set<int> units_;
    std::mutex lock_;
    std::vector<Heard> heard_;
    uint16_t holding_[248][256] = {};
    bool coils_[248][256] = {};
    // The thread's own.
    Frame pending_;
    long long pending_first_ns_ = 0;
    std::deque<Out> out_;
    long long out_start_ns_ = 0; // when out_.front() begins on the line
    std::size_t out_sent_ = 0;
    long long next_noise_ns_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif
