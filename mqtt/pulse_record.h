// Which outputs have a pulse running, kept in a file (--pulse-file) so that a
// pulse the bridge could not end itself, killed or crashed, is ended by the
// service's stop command or by the bridge's next start. The file holds one
// line, a safe-outputs pattern: '0' for each output with a pulse running,
// '-' for the others. It is written before an output goes on for a pulse and
// after it went off again.
#ifndef MQTT_PULSE_RECORD_H
#define MQTT_PULSE_RECORD_H

#include "common/safe_outputs.h"

#include <array>
#include <cstddef>

namespace mqtt {

using PulsesRunning = std::array<bool, lineio::kOutputs>;

// Reads the record at `path` into `ends`: the pattern that ends the pulses it
// holds. A missing file holds none. False with the reason in `why` when the
// file cannot be read or is not such a record.
bool read_pulse_record(const char *path, lineio::Pattern *ends, char *why, std::size_t size);

// `ends` without the outputs `pattern` names: those take their safe level.
lineio::Pattern pulses_outside(const lineio::Pattern &ends, const lineio::Pattern &pattern);

// The record the bridge keeps while it runs; with no path, it keeps none.
class PulseRecord {
  public:
    PulseRecord() = default;
    ~PulseRecord();
    PulseRecord(const PulseRecord &) = delete;
    PulseRecord &operator=(const PulseRecord &) = delete;

    // Opens the file, created or emptied: read it first. False with errno.
    bool create(const char *path);
    // Writes the outputs with a pulse running. True without a file; false
    // with errno when the file could not take it.
    bool store(const PulsesRunning &running) const;

  private:
    int fd_ = -1;
};

} // namespace mqtt

#endif
