/*
 * lineio C++ API: the DIO library (dio.h) for C++17 and C++20 programs.
 *
 *   #include <lineio/dio.hpp>
 *
 *   lineio::write_output(3, true);
 *   if (lineio::read_input(0)) { ... }
 *   lineio::watch button(0, lineio::edge::rising, [](const lineio::event &e) { ... },
 *                        std::chrono::seconds(3));
 *   lineio::event_queue queue({0, 1}, lineio::edge::both);
 *   std::array<lineio::event, 16> events;
 *   std::size_t n = queue.read(events.data(), events.size(), std::chrono::milliseconds(500));
 *
 * Header-only: every call is an inline function over the C library, compiled
 * in the application with the application's own options. So the library
 * itself stays free of the C++ runtime, exceptions are thrown only from the
 * application's code, and a handler's exception is caught before it could
 * reach the library's poll thread (see `watch`). Link the C library
 * (CMake: lineio::diocxx; pkg-config: lineio-cxx). Needs exceptions enabled.
 *
 * The header keeps no state of the process: which inputs have a watch and
 * which handler runs are the C library's to know. So shared objects of one
 * program built with hidden visibility, each with its own copy of this
 * code, may make, change and destroy each other's watches, as long as the
 * process holds one copy of the C library (linked into the program, its
 * symbols exported to the plugins, none in the plugins), and a child
 * made by fork sees what the C library's fork rules say (see `watch` and
 * `event_queue`).
 *
 * Ports are 0-based, 0 to 3, as in the C library. Levels are bool: true high.
 *
 * Errors are exceptions:
 *   std::out_of_range      a port outside 0..3, a hold time, capacity or poll
 *                          interval outside its range;
 *   std::invalid_argument  a hold time not a multiple of 20 ms, an edge or
 *                          interface value outside its enum, an empty input
 *                          list, a node path holding a NUL;
 *   device_error           /dev/dio or a serial node did not open, refused a
 *                          request, or reported a value with no meaning;
 *   std::system_error      EBUSY: an input already has a watch; EAGAIN: the
 *                          poll thread could not be started; the errno of a
 *                          failed event queue open (ENOMEM, EMFILE ...);
 *   std::logic_error       a call that needs a watch on an empty watch, or on
 *                          one that is no longer the input's (inherited by a
 *                          child made by fork).
 * Every call either does all it says or, when it throws, changes nothing.
 * Durations may be of any std::chrono type that converts to the parameter's
 * without loss (hours, seconds ...); each is checked against its range
 * before it is converted, so none overflows, however long.
 *
 * Threads: the device calls, set_poll_interval and the serial interface calls
 * may run on any number of threads at once. One `watch` or `event_queue`
 * object is used like any standard object: its const calls (and
 * event_queue::read and close) from any number of threads at once, anything
 * else by one thread at a time. Handlers run on the library's poll thread.
 */
#ifndef LINEIO_DIO_HPP
#define LINEIO_DIO_HPP

#if __cplusplus < 201703L
#error "<lineio/dio.hpp> needs C++17 or later"
#endif
#if !defined(__cpp_exceptions)
#error "<lineio/dio.hpp> reports errors as exceptions: compile with exceptions enabled"
#endif

#include <dio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

namespace lineio {

/* The number of inputs, and of outputs. */
inline constexpr int port_count = DIO_PORT_COUNT;

/* The driver node of the inputs and outputs. */
inline constexpr const char *dio_node = "/dev/dio";

/*
 * A device that did not open, refused a request, or reported a value with no
 * meaning. code() holds the errno the C call kept (ENOENT: no node; EACCES:
 * the open was denied; EIO and the like: the driver refused; EIO too for a
 * level other than 0 or 1 or an unknown interface code), in
 * std::system_category(), so `e.code() == std::errc::permission_denied`
 * works. what() names the line and the node, then the reason; for a level
 * other than 0 or 1, the level reported. So do a watch's and an event
 * queue's, for the input whose start read failed:
 *   "input 2 of /dev/dio: No such file or directory"
 *   "output 1 of /dev/dio reported level 7: Input/output error"
 *   "serial interface of /dev/ttyQ0: Permission denied"
 */
class device_error : public std::system_error {
  public:
    device_error(int error, const std::string &what)
        : std::system_error(error, std::system_category(), what) {}
};

/* Which changes of an input count: to high, to low, or both. */
enum class edge : int {
    rising = DIO_TRIGGER_TO_HIGH,
    falling = DIO_TRIGGER_TO_LOW,
    both = DIO_TRIGGER_ANY,
};

/* What an event reports. */
enum class event_kind : int {
    edge = DIO_EVENT_EDGE,                 // a change acted on at once (no hold time)
    held = DIO_EVENT_HELD,                 // the input kept the level for the hold time
    read_failed = DIO_EVENT_READ_FAILED,   // reading the input failed: see error; reported once
    read_resumed = DIO_EVENT_READ_RESUMED, // reading works again after read_failed
    lost = DIO_EVENT_LOST,                 // event queues only: `lost` events did not fit
};

/* One event on a watched input. */
struct event {
    // The 0-based input; -1 for lost.
    int port = 0;
    event_kind kind = event_kind::edge;
    // 0 or 1, the level that qualified; -1 for read_failed, read_resumed and lost.
    int level = 0;
    // The time of the poll that acted (for held: the poll at which the hold
    // was reached), on std::chrono::steady_clock, which is CLOCK_MONOTONIC:
    // steady_time() gives it as a time point.
    std::chrono::nanoseconds time{};
    // Event queues: 1, 2, 3 ... counting lost events too, so a gap shows a
    // loss. 0 for a watch's events.
    std::uint64_t sequence = 0;
    // read_failed: why the read failed (EIO for a level other than 0 or 1).
    std::error_code error;
    // lost: how many events were dropped since the last one read; sequence
    // is then that of the last one dropped.
    std::uint64_t lost = 0;
    // read_failed for a level other than 0 or 1: the level the driver
    // reported; 0 otherwise.
    int reported_level = 0;

    std::chrono::steady_clock::time_point steady_time() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(time));
    }
};

/* Serial port interfaces, with the driver's codes. */
enum class serial_interface : unsigned {
    rs232 = DIO_SERIAL_RS232,
    rs485_2w = DIO_SERIAL_RS485_2W,
    rs422 = DIO_SERIAL_RS422,
    rs485_4w = DIO_SERIAL_RS485_4W,
    none = DIO_SERIAL_NONE, // no interface set: reported by the driver, never written
};

namespace detail {

inline std::string line_name(const char *kind, int port) {
    return std::string(kind) + " " + std::to_string(port) + " of " + dio_node;
}

// What the C calls' argument results mean in C++; the device's failure is the caller's.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_argument(int result,
                                                                  const std::string &subject) {
    switch (result) {
    case DIO_ERR_PORT:
        throw std::out_of_range(subject + ": port outside 0 to 3");
    case DIO_ERR_HOLD_RANGE:
        throw std::out_of_range(subject + ": hold time neither 0 nor 40 ms to 3600000 ms");
    case DIO_ERR_HOLD_STEP:
        throw std::invalid_argument(subject + ": hold time not a multiple of 20 ms");
    case DIO_ERR_THREAD:
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                subject + ": the poll thread could not be started");
    case DIO_ERR_CLOSED:
        throw std::logic_error(subject + ": closed");
    default:
        throw std::invalid_argument(subject + ": argument refused");
    }
}

// A device call failed (result) or read a level other than 0 or 1 (result DIO_OK).
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_line(int result, const char *kind,
                                                              int port, int level) {
    const int error = errno;
    if (result == DIO_ERR_DEVICE) {
        throw device_error(error, line_name(kind, port));
    }
    if (result == DIO_OK) {
        throw device_error(EIO, line_name(kind, port) + " reported level " + std::to_string(level));
    }
    throw_argument(result, std::string(kind) + " " + std::to_string(port));
}

template <int (*Read)(int, int *)> bool read_line(const char *kind, int port) {
    int level = 0;
    const int result = Read(port, &level);
    if (result != DIO_OK || (level != 0 && level != 1)) {
        throw_line(result, kind, port, level);
    }
    return level == 1;
}

template <int (*Read)(int, int, int *)> std::array<bool, port_count> read_lines(const char *kind) {
    std::array<int, port_count> levels{};
    const int result = Read(0, port_count, levels.data());
    if (result != DIO_OK) {
        const int error = errno;
        throw device_error(error, std::string(kind) + "s 0 to 3 of " + dio_node);
    }
    std::array<bool, port_count> out{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] != 0 && levels[i] != 1) {
            throw_line(DIO_OK, kind, static_cast<int>(i), levels[i]);
        }
        out[i] = levels[i] == 1;
    }
    return out;
}

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_serial(int result,
                                                                const std::string &node) {
    const int error = errno;
    if (result == DIO_ERR_DEVICE) {
        throw device_error(error, "serial interface of " + node);
    }
    throw std::invalid_argument("serial interface of " + node + ": argument refused");
}

inline void check_node(const std::string &node) {
    if (node.find('\0') != std::string::npos) {
        throw std::invalid_argument("serial node path holds a NUL character");
    }
}

// The durations a hold time and a poll interval may be given in: those that
// convert to milliseconds, or microseconds, without loss.
template <typename Rep, typename Period>
inline constexpr bool is_hold =
    std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::milliseconds>;
template <typename Rep, typename Period>
inline constexpr bool is_interval =
    std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::microseconds>;

// A hold time in milliseconds. The range is checked in floating point, so
// that no hold overflows on the way, and only a hold within it is converted.
template <typename Rep, typename Period>
unsigned long hold_ms(const std::chrono::duration<Rep, Period> &hold, const std::string &subject) {
    const double ms = std::chrono::duration<double, std::milli>(hold).count();
    if (!(ms >= 0 && ms <= static_cast<double>(DIO_HOLD_MAX_MS))) {
        throw_argument(DIO_ERR_HOLD_RANGE, subject);
    }
    return static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(hold).count());
}

// How a poll interval shows in a message: in microseconds, or as a bound
// where that many would not fit in a count.
template <typename Rep, typename Period>
std::string shown_us(const std::chrono::duration<Rep, Period> &interval) {
    constexpr double kLargest = 1e18;
    const double us = std::chrono::duration<double, std::micro>(interval).count();
    if (us >= kLargest || us <= -kLargest) {
        return std::string(us > 0 ? "of more than " : "of less than -") + "1000000000000000000 us";
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(interval).count()) +
           " us";
}

// A poll interval in microseconds: 100 us to 1 s, or 0 (none asked for)
// where `none` allows. Checked as a hold time is, before it is converted.
template <typename Rep, typename Period>
unsigned long interval_us(const std::chrono::duration<Rep, Period> &interval,
                          const std::string &prefix, bool none) {
    const double us = std::chrono::duration<double, std::micro>(interval).count();
    const bool in_range = us >= static_cast<double>(DIO_POLL_INTERVAL_MIN_US) &&
                          us <= static_cast<double>(DIO_POLL_INTERVAL_MAX_US);
    if (!in_range && !(none && us == 0)) {
        throw std::out_of_range(
            prefix + "poll interval " + shown_us(interval) +
            (none ? " neither 0 nor 100 us to 1000000 us" : " outside 100 us to 1000000 us"));
    }
    return static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::microseconds>(interval).count());
}

// The edges a watch or queue may ask for; the C calls would take -1 as
// "remove".
inline bool valid_edges(edge edges) {
    return edges == edge::rising || edges == edge::falling || edges == edge::both;
}

// A watch or queue whose start read of `port` failed with `error`. The C
// call writes no level when it fails, so one other than 0 or 1 is found by
// reading the input again.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_start_failure(int error, int port) {
    int level = 0;
    if (error == EIO && dio_read_input(port, &level) == DIO_OK && level != 0 && level != 1) {
        throw_line(DIO_OK, "input", port, level);
    }
    throw device_error(error, line_name("input", port));
}

// The same for the inputs of a queue, `mask`: the first one that fails when
// read again, in port order, with its own reason; when all of them read
// well by then, all are named with the open's reason.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_inputs_failure(int error, uint32_t mask) {
    std::string ports;
    for (int port = 0; port < port_count; ++port) {
        if ((mask & (1U << port)) == 0) {
            continue;
        }
        int level = 0;
        const int result = dio_read_input(port, &level);
        if (result != DIO_OK || (level != 0 && level != 1)) {
            throw_line(result, "input", port, level);
        }
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    }
    const bool one = ports.find(',') == std::string::npos;
    throw device_error(error, std::string(one ? "input " : "inputs ") + ports + " of " + dio_node);
}

inline event to_event(const DioEvent &raw) noexcept {
    event out;
    out.port = raw.port;
    out.kind = static_cast<event_kind>(raw.kind);
    out.level = raw.level;
    out.time = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(raw.time_ns));
    out.sequence = raw.sequence;
    if (raw.error != 0) {
        out.error = std::error_code(raw.error, std::system_category());
    }
    out.lost = raw.lost;
    out.reported_level = raw.reported_level;
    return out;
}

// A watch's handler and what it left behind, at a fixed address for the C
// library's context pointer whatever happens to the watch object.
class watch_state {
  public:
    explicit watch_state(int port) : port_(port) {}
    virtual ~watch_state() = default;
    watch_state(const watch_state &) = delete;
    watch_state &operator=(const watch_state &) = delete;

    int port() const { return port_; }
    std::uint64_t exceptions() const { return exceptions_.load(std::memory_order_acquire); }
    std::exception_ptr take_exception() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(kept_, nullptr);
    }

    // Runs on the poll thread. An exception the handler lets out is counted
    // and kept, never passed on into the C library. It is kept only once the
    // catch has ended, so the poll thread holds no reference to it after
    // handing it over: the owner's thread is the last to touch it.
    void dispatch(const DioEvent &raw) noexcept {
        std::exception_ptr escaped;
        try {
            call(to_event(raw));
        } catch (...) {
            escaped = std::current_exception();
        }
        if (escaped) {
            exceptions_.fetch_add(1, std::memory_order_release);
            keep(std::move(escaped));
        }
    }

    // Set when the owning watch was destroyed inside this handler: the state
    // then outlives it until the handler returns.
    bool orphaned = false;

  private:
    virtual void call(const event &e) = 0;

    // The oldest exception not yet taken stays; later ones are only counted.
    void keep(std::exception_ptr escaped) noexcept {
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!kept_) {
                kept_ = std::move(escaped);
            }
        } catch (...) { // a lock that fails leaves it counted but not kept
        }
    }

    const int port_;
    std::atomic<std::uint64_t> exceptions_{0};
    std::mutex mutex_;
    std::exception_ptr kept_;
};

template <typename Handler> class watch_handler final : public watch_state {
  public:
    watch_handler(int port, Handler handler) : watch_state(port), handler_(std::move(handler)) {}

  private:
    void call(const event &e) override { std::invoke(handler_, e); }
    Handler handler_;
};

// The C library's handler for every watch: the context is the watch's
// state, whatever shared object made it. A state whose watch was removed
// inside this handler, by any code, was left for this call to free.
inline void on_event(const DioEvent *raw, void *context) noexcept {
    auto *state = static_cast<watch_state *>(context);
    state->dispatch(*raw);
    if (state->orphaned) {
        delete state;
    }
}

// Whether the watch with this state is still its input's: not in a child
// made by fork, where the parent's watches are gone.
inline bool registered(const watch_state &state) noexcept {
    void *context = nullptr;
    return dio_watch_context(state.port(), &context) == DIO_OK && context == &state;
}

template <typename Rep, typename Period>
int timeout_ms(const std::chrono::duration<Rep, Period> &timeout) {
    if (!(timeout > std::chrono::duration<Rep, Period>::zero())) {
        return 0;
    }
    // In floating point, so no duration overflows on the way; rounded up, so a
    // short wait never becomes a poll that does not wait at all.
    const double ms = std::ceil(std::chrono::duration<double, std::milli>(timeout).count());
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

} // namespace detail

/*
 * Device calls. Each opens /dev/dio, issues its requests and closes it again;
 * nothing is kept between calls. Throw std::out_of_range for a port outside
 * 0..3 (nothing opened), device_error when the node does not open, refuses,
 * or reports a level other than 0 or 1.
 */

/* The level on input `port`. */
inline bool read_input(int port) {
    return detail::read_line<dio_read_input>("input", port);
}

/* The level output `port` is driven to, as the driver reads it back. */
inline bool read_output(int port) {
    return detail::read_line<dio_read_output>("output", port);
}

/* Drives output `port` high (true) or low (false). */
inline void write_output(int port, bool level) {
    const int result = dio_write_output(port, level ? 1 : 0);
    if (result != DIO_OK) {
        detail::throw_line(result, "output", port, level ? 1 : 0);
    }
}

/* The four inputs through one open of the node, input 0 first. */
inline std::array<bool, port_count> read_inputs() {
    return detail::read_lines<dio_read_inputs>("input");
}

/* The four outputs as driven, through one open of the node, output 0 first. */
inline std::array<bool, port_count> read_outputs() {
    return detail::read_lines<dio_read_outputs>("output");
}

/*
 * The process's poll interval: how long the poll thread sleeps between
 * reading the watched inputs (100 us by default). Longer costs less CPU and
 * sees changes later; hold times keep their meaning. From the next poll
 * cycle on. std::out_of_range outside 100 us .. 1 s.
 */
template <typename Rep, typename Period,
          typename = std::enable_if_t<detail::is_interval<Rep, Period>>>
void set_poll_interval(const std::chrono::duration<Rep, Period> &interval) {
    dio_set_poll_interval(detail::interval_us(interval, "", false));
}

/* The poll interval in force. */
inline std::chrono::microseconds poll_interval() noexcept {
    return std::chrono::microseconds(
        static_cast<std::chrono::microseconds::rep>(dio_poll_interval()));
}

/*
 * The interface of the serial port at `node` ("/dev/ttyQ0"). device_error
 * when the node does not open (O_RDWR | O_NONBLOCK), is no serial port, or
 * reports a code with no meaning (EIO, the code in what()).
 */
inline serial_interface read_serial_interface(const std::string &node) {
    detail::check_node(node);
    unsigned code = 0;
    const int result = dio_serial_interface_read(node.c_str(), &code);
    if (result != DIO_OK) {
        detail::throw_serial(result, node);
    }
    if (code > DIO_SERIAL_NONE) {
        throw device_error(EIO, "serial interface of " + node + " reported code " +
                                    std::to_string(code));
    }
    return static_cast<serial_interface>(code);
}

/*
 * Switches the serial port at `node` to `interface`: a read-modify-write of
 * the port's settings in which only the interface changes.
 * std::invalid_argument for serial_interface::none (nothing opened);
 * device_error when the node does not open or refuses either request.
 */
inline void write_serial_interface(const std::string &node, serial_interface interface) {
    detail::check_node(node);
    const auto code = static_cast<unsigned>(interface);
    if (code > DIO_SERIAL_RS485_4W) {
        throw std::invalid_argument("serial interface of " + node + ": code " +
                                    std::to_string(code) + " cannot be set");
    }
    const int result = dio_serial_interface_write(node.c_str(), code);
    if (result != DIO_OK) {
        detail::throw_serial(result, node);
    }
}

/*
 * A handler called on the changes of one input, for as long as the object
 * lives. The handler is any callable taking `const event &`; it runs on the
 * library's poll thread, one handler at a time, and may call anything in
 * this header (a slow one delays the other inputs). Its events are of kinds
 * edge, held, read_failed and read_resumed, with sequence 0.
 *
 * An exception that escapes the handler is caught on the poll thread: the
 * watch counts it (handler_exceptions()), keeps the oldest one not yet taken
 * (take_handler_exception(), to rethrow where the owner chooses) and goes on
 * watching. Nothing is printed and nothing ends.
 *
 * One watch per input: a second one on a watched input throws
 * std::system_error with EBUSY, and so does a watch on an input the C calls
 * (dio_watch_input, dio_watch_events) watch. Event queues may watch the same
 * input alongside. To watch an input for other edges or another hold time,
 * change() the watch in place: `w = lineio::watch(0, ...)` makes the new
 * watch before the old one goes, so it throws EBUSY, and reset() first would
 * leave the input unwatched for a moment.
 *
 * Destroying (or reset(), or assigning to) the watch removes it: from any
 * thread but the poll thread it returns once the handler is not running, and
 * the handler is never called again; so a handler must never wait for a
 * thread that is destroying its own watch. From inside its own handler it
 * returns at once; the handler object then lives until the handler returns.
 * This holds whichever code, of whichever shared object, destroys it.
 * Moving a watch moves the registration: the handler keeps running, and
 * keeps being called, unchanged.
 *
 * A child made by fork starts with no watches, as in the C library: an
 * inherited watch object is no longer its input's there. Its handler is
 * never called, the child may watch the input anew, change() and
 * set_poll_interval() throw std::logic_error, and destroying it frees the
 * handler object and removes nothing.
 */
class watch {
  public:
    /* No watch. */
    watch() noexcept = default;

    /*
     * Watches input `port` for `edges`. With a `hold`, the handler hears of
     * a change once the input has kept the new level that long (40 ms to
     * 3600 s in steps of 20 ms); a change back first cancels it. The input is
     * read at once: the first change is measured against that level
     * (start_level()), and a device that cannot be read throws device_error.
     * Throws std::out_of_range (port, hold range), std::invalid_argument
     * (hold step, edge), std::system_error (EBUSY; EAGAIN: no poll thread).
     */
    template <
        typename Handler, typename Rep = std::chrono::milliseconds::rep,
        typename Period = std::chrono::milliseconds::period,
        typename = std::enable_if_t<std::is_invocable_v<std::decay_t<Handler> &, const event &> &&
                                    detail::is_hold<Rep, Period>>>
    watch(int port, edge edges, Handler &&handler,
          const std::chrono::duration<Rep, Period> &hold = std::chrono::milliseconds::zero()) {
        const std::string subject = "watch on input " + std::to_string(port);
        if (port < 0 || port >= port_count) {
            detail::throw_argument(DIO_ERR_PORT, subject);
        }
        const unsigned long hold_value = detail::hold_ms(hold, subject);
        auto state = std::make_unique<detail::watch_handler<std::decay_t<Handler>>>(
            port, std::forward<Handler>(handler));
        int level = 0;
        const int result = dio_watch_claim(port, detail::on_event, state.get(),
                                           static_cast<int>(edges), hold_value, &level);
        if (result != DIO_OK) {
            const int error = errno;
            if (result == DIO_ERR_DEVICE) {
                detail::throw_start_failure(error, port);
            }
            if (result == DIO_ERR_BUSY) {
                throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                        "input " + std::to_string(port) + " is already watched");
            }
            detail::throw_argument(result, subject);
        }
        state_ = std::move(state);
        start_level_ = level == 1;
    }

    watch(watch &&other) noexcept
        : state_(std::move(other.state_)), start_level_(other.start_level_) {}
    watch &operator=(watch &&other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            start_level_ = other.start_level_;
        }
        return *this;
    }
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    ~watch() { reset(); }

    /* Removes the watch now, as the destructor does; then the object holds none. */
    void reset() noexcept {
        detail::watch_state *state = state_.release();
        if (state == nullptr) {
            return;
        }
        // Removes only this watch: an inherited one in a child made by fork
        // is not its input's, and the child's own watch of it stays.
        dio_watch_change(state->port(), state, DIO_TRIGGER_OFF, 0);
        void *running = nullptr;
        dio_watch_running(&running);
        if (running == state) {
            state->orphaned = true; // freed by the poll thread once the handler returns
        } else {
            delete state;
        }
    }

    /*
     * Changes the edges and hold time of the watch in place, keeping its
     * handler and poll interval. The input is not read again: the watch
     * keeps the level it last saw, so each change of the input is judged by
     * the old settings up to the call and by the new ones after, and none is
     * missed. A held event still pending stays when the new edges select its
     * level, its hold then counted from its edge against the new hold time
     * (with no hold time, it is reported as an edge at the next reading that
     * still shows its level). Events judged before the call may still reach
     * the handler after it returns. May be called from the handler itself.
     * Throws as the constructor does for a bad edge or hold, and
     * std::logic_error when the object holds no watch or one that is no
     * longer its input's (fork); nothing changes then.
     */
    template <typename Rep = std::chrono::milliseconds::rep,
              typename Period = std::chrono::milliseconds::period,
              typename = std::enable_if_t<detail::is_hold<Rep, Period>>>
    void change(edge edges, const std::chrono::duration<Rep, Period> &hold = {}) {
        if (!state_) {
            throw std::logic_error("change on an empty watch");
        }
        const std::string subject = "watch on input " + std::to_string(state_->port());
        const unsigned long hold_value = detail::hold_ms(hold, subject);
        if (!detail::valid_edges(edges)) {
            detail::throw_argument(DIO_ERR_ARG, subject);
        }
        const int result =
            dio_watch_change(state_->port(), state_.get(), static_cast<int>(edges), hold_value);
        if (result != DIO_OK) {
            detail::throw_argument(result, subject);
        }
    }

    /* Whether the object holds a watch. */
    explicit operator bool() const noexcept { return state_ != nullptr; }

    /* The input watched; -1 when the object holds no watch. */
    int port() const noexcept { return state_ ? state_->port() : -1; }

    /* The level read when the watch was made. */
    bool start_level() const noexcept { return start_level_; }

    /* How many exceptions escaped the handler so far. */
    std::uint64_t handler_exceptions() const noexcept { return state_ ? state_->exceptions() : 0; }

    /* Takes the oldest exception that escaped the handler since the last
     * take (later ones meanwhile are counted, not kept); null when none. */
    std::exception_ptr take_handler_exception() {
        return state_ ? state_->take_exception() : nullptr;
    }

    /*
     * The poll interval this watch asks for (0: none, the process's); the
     * poll thread reads at the shortest one any watch or queue asks for.
     * std::out_of_range unless 0 or 100 us .. 1 s; std::logic_error when the
     * object holds no watch, or one that is no longer its input's (fork).
     */
    template <typename Rep, typename Period,
              typename = std::enable_if_t<detail::is_interval<Rep, Period>>>
    void set_poll_interval(const std::chrono::duration<Rep, Period> &interval) const {
        if (!state_) {
            throw std::logic_error("set_poll_interval on an empty watch");
        }
        const unsigned long us = detail::interval_us(interval, "", true);
        const int result = detail::registered(*state_) ? dio_watch_poll_interval(state_->port(), us)
                                                       : DIO_ERR_CLOSED;
        if (result != DIO_OK) {
            detail::throw_argument(result, "watch on input " + std::to_string(state_->port()));
        }
    }

  private:
    std::unique_ptr<detail::watch_state> state_;
    bool start_level_ = false;
};

/* What one event_queue::read_batch gave: `count` events, and whether the
 * queue was found closed, after which no event comes. */
struct read_result {
    std::size_t count = 0;
    bool closed = false;
};

/*
 * An event queue: the events of the chosen inputs, kept until the
 * application reads them, from any thread, in batches, at its own pace;
 * nothing of the application runs on the poll thread. fd() is readable
 * (POLLIN) while events wait, for poll, epoll or an event loop.
 *
 * Events that find the queue full are counted, not stored: the reader meets
 * one event of kind lost, carrying their number, at the place of the loss,
 * and sequence numbers jump by as many; lost() sums them. The queue never
 * holds more than `capacity` events, the lost event included.
 *
 * Reads from several threads at once are fine: each event goes to one of
 * them. close() may be called while other threads read: it wakes them.
 *
 * In a child made by fork the parent's queues are closed, as in the C
 * library: an inherited queue reads as closed there (closed(), read_batch),
 * has no descriptor, and close() or the destructor gives back the child's
 * copy of it.
 */
class event_queue {
  public:
    static constexpr std::size_t default_capacity = 1024;

    /*
     * Opens a queue of `inputs` (each 0..3; at least one) for `edges`, with
     * a `hold` as for a watch, holding up to `capacity` events (1 to 65536),
     * and asking the poll thread for `interval` (0: the process's; else
     * 100 us .. 1 s). Each input is read at the open: the first change is
     * measured against that level (start_level()). Throws
     * std::invalid_argument (no input, hold step, edge), std::out_of_range
     * (port, hold, capacity, interval), device_error (an input could not be
     * read), std::system_error (errno: no memory or descriptor; EAGAIN: no
     * poll thread). Nothing stays open when it throws.
     */
    template <typename HoldRep = std::chrono::milliseconds::rep,
              typename HoldPeriod = std::chrono::milliseconds::period,
              typename IntervalRep = std::chrono::microseconds::rep,
              typename IntervalPeriod = std::chrono::microseconds::period,
              typename = std::enable_if_t<detail::is_hold<HoldRep, HoldPeriod> &&
                                          detail::is_interval<IntervalRep, IntervalPeriod>>>
    explicit event_queue(
        std::initializer_list<int> inputs, edge edges = edge::both,
        const std::chrono::duration<HoldRep, HoldPeriod> &hold = std::chrono::milliseconds::zero(),
        std::size_t capacity = default_capacity,
        const std::chrono::duration<IntervalRep, IntervalPeriod> &interval =
            std::chrono::microseconds::zero())
        : event_queue(inputs.begin(), inputs.end(), edges, hold, capacity, interval) {}

    /* The same, with the inputs in a vector. */
    template <typename HoldRep = std::chrono::milliseconds::rep,
              typename HoldPeriod = std::chrono::milliseconds::period,
              typename IntervalRep = std::chrono::microseconds::rep,
              typename IntervalPeriod = std::chrono::microseconds::period,
              typename = std::enable_if_t<detail::is_hold<HoldRep, HoldPeriod> &&
                                          detail::is_interval<IntervalRep, IntervalPeriod>>>
    explicit event_queue(
        const std::vector<int> &inputs, edge edges = edge::both,
        const std::chrono::duration<HoldRep, HoldPeriod> &hold = std::chrono::milliseconds::zero(),
        std::size_t capacity = default_capacity,
        const std::chrono::duration<IntervalRep, IntervalPeriod> &interval =
            std::chrono::microseconds::zero())
        : event_queue(inputs.data(), inputs.data() + inputs.size(), edges, hold, capacity,
                      interval) {}

    event_queue(event_queue &&other) noexcept
        : handle_(other.handle_.exchange(0)), lost_at_close_(other.lost_at_close_.load()),
          start_levels_(other.start_levels_) {}
    event_queue &operator=(event_queue &&other) noexcept {
        if (this != &other) {
            close();
            handle_.store(other.handle_.exchange(0));
            lost_at_close_.store(other.lost_at_close_.load());
            start_levels_ = other.start_levels_;
        }
        return *this;
    }
    event_queue(const event_queue &) = delete;
    event_queue &operator=(const event_queue &) = delete;
    ~event_queue() { close(); }

    /* The descriptor to poll; -1 once closed. Owned by the queue: never read
     * or close it, and stop polling it before closing the queue. */
    int fd() const noexcept {
        int fd = -1;
        return dio_queue_fd(handle_.load(), &fd) == DIO_OK ? fd : -1;
    }

    /*
     * Moves up to `max` waiting events, oldest first, into events[0 .. max-1]
     * and returns their number. Without a time-out, waits for a first event
     * for ever; with one, at most that long (rounded up to whole
     * milliseconds; zero or less: no wait), then returns 0. A closed queue
     * returns 0 at once, and a queue closed while waiting wakes the reader
     * with 0: read_batch tells a close from a time-out in the same call. A
     * handler runs on the poll thread, which stores the events: it may read
     * without a wait, and a read that would wait throws std::logic_error. No
     * allocation: events are converted through a buffer on the stack.
     */
    std::size_t read(event *events, std::size_t max) { return read_events(events, max, -1).count; }

    template <typename Rep, typename Period>
    std::size_t read(event *events, std::size_t max,
                     const std::chrono::duration<Rep, Period> &timeout) {
        return read_events(events, max, detail::timeout_ms(timeout)).count;
    }

    /*
     * Reads as read() does, and says whether the queue was found closed:
     * then no event comes any more (those counted came before the close), so
     * a loop may end on it without asking closed(). `count` 0 with `closed`
     * false is a time-out. A `max` of 0 reads nothing and tells closed().
     *
     *   for (lineio::read_result got; !got.closed;) {
     *       got = queue.read_batch(events.data(), events.size(), 500ms);
     *       ... events[0 .. got.count - 1] ...
     *   }
     */
    read_result read_batch(event *events, std::size_t max) { return read_events(events, max, -1); }

    template <typename Rep, typename Period>
    read_result read_batch(event *events, std::size_t max,
                           const std::chrono::duration<Rep, Period> &timeout) {
        return read_events(events, max, detail::timeout_ms(timeout));
    }

#if defined(__cpp_lib_span)
    /* The same into a span: fills a prefix of it, and returns its length. */
    std::size_t read(std::span<event> events) {
        return read(events.data(), events.size());
    }

    template <typename Rep, typename Period>
    std::size_t read(std::span<event> events, const std::chrono::duration<Rep, Period> &timeout) {
        return read(events.data(), events.size(), timeout);
    }

    read_result read_batch(std::span<event> events) {
        return read_batch(events.data(), events.size());
    }

    template <typename Rep, typename Period>
    read_result read_batch(std::span<event> events,
                           const std::chrono::duration<Rep, Period> &timeout) {
        return read_batch(events.data(), events.size(), timeout);
    }
#endif

    /* The same, returning up to `max` events in a vector (empty: time-out or closed). */
    std::vector<event> read(std::size_t max) {
        std::vector<event> out(max);
        out.resize(read(out.data(), out.size()));
        return out;
    }

    template <typename Rep, typename Period>
    std::vector<event> read(std::size_t max, const std::chrono::duration<Rep, Period> &timeout) {
        std::vector<event> out(max);
        out.resize(read(out.data(), out.size(), timeout));
        return out;
    }

    /* How many events a full queue lost since it opened. Once closed, the
     * count as close() found it (0 for a queue a child made by fork
     * inherited and never had open itself). */
    std::uint64_t lost() const noexcept {
        std::uint64_t lost = 0;
        const int handle = handle_.load();
        return handle > 0 && dio_queue_lost(handle, &lost) == DIO_OK ? lost : lost_at_close_.load();
    }

    /* The level input `port` had when the queue opened; std::out_of_range
     * for an input the queue does not watch. */
    bool start_level(int port) const {
        if (port < 0 || port >= port_count || start_levels_[static_cast<std::size_t>(port)] < 0) {
            throw std::out_of_range("input " + std::to_string(port) + " is not in the queue");
        }
        return start_levels_[static_cast<std::size_t>(port)] == 1;
    }

    /* Closes the queue now, as the destructor does: wakes the threads
     * waiting in read(), waits for them to leave, discards waiting events.
     * lost() keeps the count it had. */
    void close() noexcept {
        int handle = handle_.load();
        if (handle <= 0) {
            return;
        }
        // Kept first, so that lost() has it from the moment the handle goes.
        std::uint64_t count = 0;
        if (dio_queue_lost(handle, &count) == DIO_OK) {
            lost_at_close_.store(count);
        }
        if (handle_.compare_exchange_strong(handle, 0)) {
            dio_queue_close(handle);
        }
    }

    /* Whether the queue is closed: close() was called, the object was moved
     * from, or it was inherited by a child made by fork. */
    bool closed() const noexcept {
        const int handle = handle_.load();
        int descriptor = -1;
        return handle <= 0 || dio_queue_fd(handle, &descriptor) != DIO_OK;
    }

  private:
    template <typename Iterator, typename HoldRep, typename HoldPeriod, typename IntervalRep,
              typename IntervalPeriod>
    event_queue(Iterator first, Iterator last, edge edges,
                const std::chrono::duration<HoldRep, HoldPeriod> &hold, std::size_t capacity,
                const std::chrono::duration<IntervalRep, IntervalPeriod> &interval) {
        DioQueueConfig config{};
        config.inputs = mask_of(first, last);
        config.trigger = static_cast<int32_t>(edges);
        config.hold_ms = detail::hold_ms(hold, "event queue");
        if (capacity < 1 || capacity > DIO_QUEUE_CAPACITY_MAX) {
            throw std::out_of_range("event queue: capacity " + std::to_string(capacity) +
                                    " outside 1 to 65536");
        }
        config.capacity = static_cast<uint32_t>(capacity);
        config.poll_interval_us =
            static_cast<uint32_t>(detail::interval_us(interval, "event queue: ", true));
        int handle = 0;
        std::array<int, port_count> levels{-1, -1, -1, -1};
        const int result = dio_queue_open(&config, &handle, levels.data());
        if (result != DIO_OK) {
            open_failed(result, config.inputs);
        }
        handle_.store(handle);
        start_levels_ = levels;
    }

    template <typename Iterator> static uint32_t mask_of(Iterator first, Iterator last) {
        if (first == last) {
            throw std::invalid_argument("event queue: no input chosen");
        }
        uint32_t mask = 0;
        for (; first != last; ++first) {
            if (*first < 0 || *first >= port_count) {
                detail::throw_argument(DIO_ERR_PORT,
                                       "event queue: input " + std::to_string(*first));
            }
            mask |= 1U << *first;
        }
        return mask;
    }

    [[noreturn, gnu::cold, gnu::noinline]] static void open_failed(int result, uint32_t inputs) {
        const int error = errno;
        if (result == DIO_ERR_DEVICE) {
            detail::throw_inputs_failure(error, inputs);
        }
        if (result == DIO_ERR_RESOURCE) {
            throw std::system_error(error, std::system_category(), "event queue");
        }
        detail::throw_argument(result, "event queue");
    }

    read_result read_events(event *events, std::size_t max, int timeout_ms) {
        if (max == 0) {
            return {0, closed()};
        }
        // Enough for a batch, small enough for any thread's stack.
        constexpr std::size_t batch = 64;
        std::array<DioEvent, batch> raw;
        std::size_t total = 0;
        bool ended = false;
        while (total < max) {
            const auto want = static_cast<unsigned>(std::min(max - total, batch));
            unsigned got = 0;
            // Only the first batch waits: the rest takes what is there already.
            const int result =
                dio_queue_read(handle_.load(), raw.data(), want, total == 0 ? timeout_ms : 0, &got);
            if (result == DIO_ERR_ARG) {
                throw std::logic_error("event queue: a handler may not wait for events");
            }
            if (result != DIO_OK) {
                ended = true; // closed
                break;
            }
            for (unsigned i = 0; i < got; ++i) {
                events[total + i] = detail::to_event(raw[i]);
            }
            total += got;
            if (got < want) {
                break;
            }
        }
        return {total, ended};
    }

    std::atomic<int> handle_{0};
    std::atomic<std::uint64_t> lost_at_close_{0};
    std::array<int, port_count> start_levels_{-1, -1, -1, -1};
};

} // namespace lineio

#endif // LINEIO_DIO_HPP
