// The digital I/O driver: requests 15, 16 and 17 with a DioRequest record.
#include "dio.h"
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace iosim {

namespace {

// State files hold the level of each line under its 0-based port index.
void level_file(char *out, std::size_t size, const char *kind, int port) {
    std::snprintf(out, size, "dio.%s%d", kind, port);
}

int refused(unsigned long request, const DioRequest &record) {
    log_line("ioctl /dev/dio %lu port=%d -> EIO", request, record.port);
    return EIO;
}

int set_output(DioRequest &record) {
    if (record.level != 0 && record.level != 1) {
        log_line("ioctl /dev/dio 15 port=%d level=%d -> EINVAL", record.port, record.level);
        return EINVAL;
    }
    char name[32];
    level_file(name, sizeof name, "out", record.port);
    write_number(name, record.level);
    log_line("ioctl /dev/dio 15 port=%d level=%d -> 0", record.port, record.level);
    return 0;
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A file "dio.timed<n>" holding "FROM TO LEVEL" (CLOCK_MONOTONIC nanoseconds)
// drives input n to LEVEL from FROM until just before TO, exactly, whatever
// the scheduling of the program that wrote it; each read of the input then
// logs the moment it was answered.
bool timed_level(int port, long &level, long long &at_ns) {
    char name[32];
    level_file(name, sizeof name, "timed", port);
    long long timed[3];
    if (read_numbers(name, timed, 3) != 3) {
        return false;
    }
    at_ns = monotonic_ns();
    if (at_ns >= timed[0] && at_ns < timed[1]) {
        level = static_cast<long>(timed[2]);
    }
    return true;
}

int get_level(unsigned long request, DioRequest &record) {
    char name[32];
    const bool input = request == DIO_CMD_GET_INPUT;
    level_file(name, sizeof name, input ? "in" : "out", record.port);
    long level = read_number(name, 0);
    long long at_ns = 0;
    const bool timed = input && timed_level(record.port, level, at_ns);
    if (switch_on(kDio, "odd")) {
        level = read_number("dio.odd", 2);
    }
    record.level = static_cast<int32_t>(level);
    if (timed) {
        log_line("ioctl /dev/dio %lu port=%d -> 0 level=%d t=%lld", request, record.port,
                 record.level, at_ns);
    } else {
        log_line("ioctl /dev/dio %lu port=%d -> 0 level=%d", request, record.port, record.level);
    }
    return 0;
}

} // namespace

int dio_request(unsigned long request, void *arg) {
    if (request != DIO_CMD_SET_OUTPUT && request != DIO_CMD_GET_OUTPUT &&
        request != DIO_CMD_GET_INPUT) {
        log_line("ioctl /dev/dio %lu -> ENOTTY", request);
        return ENOTTY;
    }
    if (arg == nullptr) {
        log_line("ioctl /dev/dio %lu -> EFAULT", request);
        return EFAULT;
    }
    auto &record = *static_cast<DioRequest *>(arg);
    if (switch_on(kDio, "refuse")) {
        return refused(request, record);
    }
    if (record.port < 0 || record.port >= DIO_PORT_COUNT) {
        log_line("ioctl /dev/dio %lu port=%d -> EINVAL", request, record.port);
        return EINVAL;
    }
    return request == DIO_CMD_SET_OUTPUT ? set_output(record) : get_level(request, record);
}

} // namespace iosim
