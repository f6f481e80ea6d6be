// The digital I/O driver: requests 15, 16 and 17 with a DioRequest record.
#include "dio.h"
#include "sim.h"

#include <cerrno>
#include <cstdio>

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

int get_level(unsigned long request, DioRequest &record) {
    char name[32];
    level_file(name, sizeof name, request == DIO_CMD_GET_INPUT ? "in" : "out", record.port);
    long level = read_number(name, 0);
    if (switch_on(kDio, "odd")) {
        level = read_number("dio.odd", 2);
    }
    record.level = static_cast<int32_t>(level);
    log_line("ioctl /dev/dio %lu port=%d -> 0 level=%d", request, record.port, record.level);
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
