#include "device_log.h"

#include "common/device_text.h"
#include "common/log.h"

#include "dio.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace modbusd {

namespace {

constexpr int kWorking = 0;
constexpr int kOddLevel = -1; // a read reported a level other than 0 or 1

std::atomic<int> state{kWorking}; // or the errno of the last failure

// `level`: the odd level, for kOddLevel.
void note(const char *action, int now, int level = 0) {
    if (state.load(std::memory_order_relaxed) == now || state.exchange(now) == now) {
        return;
    }
    if (now == kWorking) {
        log_line("/dev/dio works again");
    } else if (now == kOddLevel) {
        char text[96];
        lineio_odd_level_text(text, sizeof text, level);
        log_line("%s", text);
    } else {
        log_line("cannot %s /dev/dio: %s", action, std::strerror(now));
    }
}

// Only DIO_ERR_DEVICE is the device's doing: the server asks for valid ports only.
int failure(int result) {
    return result == DIO_ERR_DEVICE ? errno : kWorking;
}

int read_checked(int (*read)(int, int, int *), int first, int count, int *levels) {
    const int result = read(first, count, levels);
    if (result != DIO_OK) {
        note("read", failure(result));
        return result;
    }
    for (int i = 0; i < count; ++i) {
        if (levels[i] != 0 && levels[i] != 1) {
            note("read", kOddLevel, levels[i]);
            return result;
        }
    }
    note("read", kWorking);
    return result;
}

int read_inputs(int first, int count, int *levels) {
    return read_checked(dio_read_inputs, first, count, levels);
}

int read_outputs(int first, int count, int *levels) {
    return read_checked(dio_read_outputs, first, count, levels);
}

int write_output(int port, int level) {
    const int result = dio_write_output(port, level);
    note("write", failure(result));
    return result;
}

} // namespace

Device logged_device() {
    return Device{read_inputs, read_outputs, write_output};
}

} // namespace modbusd
