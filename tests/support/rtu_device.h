// A Modbus RTU device on the far end of a simulated serial port, on a thread
// of its own: several units, each with coils, discrete inputs, holding and
// input registers at addresses 0 to 255, and faults a test switches on.
#ifndef TESTS_RTU_DEVICE_H
#define TESTS_RTU_DEVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Frame = std::vector<uint8_t>;

// The serial line's CRC, computed bit by bit: a second opinion on the gateway's.
uint16_t line_crc(const uint8_t *data, std::size_t size);
Frame with_crc(Frame frame);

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
    uint16_t holding(int unit, int address);
    bool coil(int unit, int address);

    std::atomic<int> delay_ms{0};        // each answer this late
    std::atomic<int> garble{0};          // this many answers go out with a wrong CRC
    std::atomic<int> answer_as{0};       // non-zero: answers carry this unit instead
    std::atomic<bool> silent{false};     // hears, never answers
    std::atomic<bool> echo_noise{false}; // a byte of noise before each answer

  private:
    void run();
    void serve(const Frame &request);
    Frame reply_to(const Frame &request);

    int fd_ = -1;
    std::set<int> units_;
    std::mutex lock_;
    std::vector<Frame> received_;
    uint16_t holding_[248][256] = {};
    bool coils_[248][256] = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif
