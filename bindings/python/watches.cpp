// The library holds, as the context of each watch, the hub of its input: hubs
// are allocated once and never freed, so nothing the library may still pass
// to a handler is ever released. A hub keeps its subscribers under its own
// lock; the handler copies those an event is for under that lock and calls
// them outside it, with the GIL.
//
// Lock order: the GIL, then a hub's lock, then the library's table lock. No
// Python code runs, and no reference is dropped, under a hub's lock, and no
// library call that may wait for a handler is made under one: the watch
// calls release the GIL and the lock around it.
#include "watches.h"

#include "arguments.h"
#include "device_error.h"
#include "dio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace lineio_python {

namespace {

constexpr unsigned kRising = 1;
constexpr unsigned kFalling = 2;

// The library watch a subscriber needs.
struct Settings {
    int trigger;
    unsigned long hold_ms;
    bool operator==(const Settings &) const = default;
};

struct Subscriber {
    std::uint64_t id;
    py::object target; // called with each event; moved out before it is dropped
    unsigned edges;    // kRising | kFalling
    Request request;
    Settings settings;
};

struct Hub {
    int port = 0;
    std::mutex lock;
    std::condition_variable changed; // a library call or a dispatch ended
    std::vector<Subscriber> subscribers;
    std::uint64_t callback = 0;      // the subscriber set by watch(); 0: none
    std::optional<Settings> applied; // the library's watch, read back after each call
    int calls = 0;                   // library calls in flight
    bool dispatching = false;        // the poll thread is calling subscribers
    std::uint64_t dispatches = 0;    // dispatches begun
};

using Hubs = std::array<Hub, DIO_PORT_COUNT>;

Hubs *make_hubs() {
    auto *made = new Hubs; // never freed: see above
    for (int port = 0; port < DIO_PORT_COUNT; ++port) {
        (*made)[static_cast<std::size_t>(port)].port = port;
    }
    return made;
}

Hubs *hubs = make_hubs();
py::handle event_type;            // set once at import, never released
std::atomic<bool> closing{false}; // set at exit: no more calls into Python
std::atomic<std::uint64_t> next_id{1};

// True on the poll thread while it runs a handler. It must never wait for
// another thread's watch call: that thread may be waiting for the handler.
thread_local bool in_handler = false;

Hub &hub_of(int port) {
    return (*hubs)[static_cast<std::size_t>(port)];
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

constexpr std::array<const char *, 4> kKinds{"edge", "held", "read_failed", "read_resumed"};

bool is_read_event(const DioEvent &event) {
    return event.kind == DIO_EVENT_READ_FAILED || event.kind == DIO_EVENT_READ_RESUMED;
}

bool hears(const Subscriber &subscriber, const DioEvent &event) {
    return is_read_event(event) ||
           (subscriber.edges & (event.level == 1 ? kRising : kFalling)) != 0;
}

py::object event_object(const DioEvent &event) {
    py::object level = py::none();
    py::object edge = py::none();
    py::object error = py::none();
    if (is_read_event(event)) {
        if (event.kind == DIO_EVENT_READ_FAILED) {
            error = py::int_(event.error);
        }
    } else {
        level = py::int_(event.level);
        edge = py::str(event.level == 1 ? "rising" : "falling");
    }
    return event_type(event.port, level, edge, kKinds[static_cast<std::size_t>(event.kind)],
                      event.time_ns, error);
}

// With the GIL. An exception of a subscriber goes to sys.unraisablehook.
// Each subscriber copied is called, even one an earlier subscriber removed
// meanwhile: an input has one callback, and a closed Watcher's queue takes
// nothing.
void call_each(const std::vector<py::object> &targets, const DioEvent &event) {
    py::object made;
    try {
        made = event_object(event);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable(py::reinterpret_borrow<py::object>(event_type));
        return;
    }
    for (const py::object &target : targets) {
        try {
            target(made);
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable(target);
        }
    }
}

// Marks a dispatch running on its hub, and ended however it ends.
class Dispatching {
  public:
    explicit Dispatching(Hub &hub) : hub_(hub) {
        hub_.dispatching = true;
        ++hub_.dispatches;
        in_handler = true;
    }
    ~Dispatching() {
        in_handler = false;
        {
            const std::lock_guard guard(hub_.lock);
            hub_.dispatching = false;
        }
        hub_.changed.notify_all();
    }
    Dispatching(const Dispatching &) = delete;
    Dispatching &operator=(const Dispatching &) = delete;

  private:
    Hub &hub_;
};

bool heard(Hub &hub, const DioEvent &event) {
    const std::lock_guard guard(hub.lock);
    return std::any_of(hub.subscribers.begin(), hub.subscribers.end(),
                       [&event](const Subscriber &subscriber) { return hears(subscriber, event); });
}

void dispatch(Hub &hub, const DioEvent &event) {
    // An edge no subscriber asked for costs no wait for the GIL.
    if (!heard(hub, event)) {
        return;
    }
    const py::gil_scoped_acquire locked;
    std::vector<py::object> targets; // dropped with the GIL, after the lock
    std::optional<Dispatching> running;
    {
        const std::lock_guard guard(hub.lock);
        for (const Subscriber &subscriber : hub.subscribers) {
            if (hears(subscriber, event)) {
                targets.push_back(subscriber.target);
            }
        }
        if (targets.empty()) {
            return;
        }
        running.emplace(hub);
    }
    call_each(targets, event);
}

void on_event(const DioEvent *event, void *context) {
    if (closing.load() || Py_IsInitialized() == 0 || finalizing()) {
        return;
    }
    try {
        dispatch(*static_cast<Hub *>(context), *event);
    } catch (...) {
        // Nothing may unwind into the library; only allocation can fail here.
    }
}

std::optional<Settings> wanted(const Hub &hub) {
    if (hub.subscribers.empty()) {
        return std::nullopt;
    }
    return hub.subscribers.front().settings;
}

std::optional<Settings> library_watch(int port) {
    int trigger = DIO_TRIGGER_OFF;
    unsigned long hold_ms = 0;
    dio_watch_settings(port, &trigger, &hold_ms);
    if (trigger == DIO_TRIGGER_OFF) {
        return std::nullopt;
    }
    return Settings{trigger, hold_ms};
}

struct Failure {
    int result = DIO_OK;
    int error = 0; // errno after DIO_ERR_DEVICE
};

// With the hub's lock held and the GIL released: brings the library's watch
// to what the subscribers need. Calls may overlap only when one comes from a
// handler; each caller reads the library's watch back after its own call and
// goes on until it matches, so the last to finish leaves it right. With
// `strict`, the first registration made must read the input, and its failure
// is returned; later ones are made for other subscribers and do not fail on
// a bad read (the watch reports it as an event).
Failure settle(Hub &hub, std::unique_lock<std::mutex> &held, bool strict) {
    for (;;) {
        if (!in_handler) {
            hub.changed.wait(held, [&hub] { return hub.calls == 0; });
        }
        const std::optional<Settings> want = wanted(hub);
        if (want == hub.applied) {
            return {};
        }
        ++hub.calls;
        held.unlock();
        int level = 0;
        const int result =
            want ? dio_watch_events(hub.port, on_event, &hub, want->trigger, want->hold_ms,
                                    strict ? &level : nullptr)
                 : dio_watch_events(hub.port, nullptr, nullptr, DIO_TRIGGER_OFF, 0, nullptr);
        const int error = errno;
        held.lock();
        --hub.calls;
        hub.applied = library_watch(hub.port);
        hub.changed.notify_all();
        if (result != DIO_OK) {
            return {result, error};
        }
        strict = false;
    }
}

// With the hub's lock held: returns once a dispatch of the input that is
// running now has ended. The poll thread does not wait for itself.
void wait_for_dispatch(Hub &hub, std::unique_lock<std::mutex> &held) {
    if (in_handler || !hub.dispatching) {
        return;
    }
    const std::uint64_t running = hub.dispatches;
    hub.changed.wait(held,
                     [&hub, running] { return !hub.dispatching || hub.dispatches != running; });
}

// With the hub's lock held: takes a subscriber out; its target comes back to
// be dropped with the GIL.
py::object take(Hub &hub, std::uint64_t id) {
    for (auto it = hub.subscribers.begin(); it != hub.subscribers.end(); ++it) {
        if (it->id == id) {
            py::object target = std::move(it->target);
            hub.subscribers.erase(it);
            if (hub.callback == id) {
                hub.callback = 0;
            }
            return target;
        }
    }
    return {};
}

// With the hub's lock held: a subscriber whose library watch differs from the
// one `settings` needs, leaving out the one about to be replaced.
const Subscriber *conflicting(const Hub &hub, const Settings &settings, std::uint64_t replaced) {
    for (const Subscriber &subscriber : hub.subscribers) {
        if (subscriber.id != replaced && !(subscriber.settings == settings)) {
            return &subscriber;
        }
    }
    return nullptr;
}

std::string conflict_text(const Request &mine, const Request &theirs) {
    return "input " + std::to_string(mine.port) + " is already watched with edges='" +
           theirs.edges + "', hold_ms=" + std::to_string(theirs.hold_ms) +
           ": the watches of one input share hold_ms, and with a hold time edges too";
}

Subscriber subscriber_of(const Request &request, const py::object &target) {
    const int trigger = trigger_of(request.edges);
    const unsigned edges = trigger == DIO_TRIGGER_TO_HIGH  ? kRising
                           : trigger == DIO_TRIGGER_TO_LOW ? kFalling
                                                           : kRising | kFalling;
    // Without a hold time the library reports both edges and each subscriber
    // keeps its own; with one, the library's rule decides.
    const Settings settings =
        request.hold_ms == 0 ? Settings{DIO_TRIGGER_ANY, 0} : Settings{trigger, request.hold_ms};
    return Subscriber{next_id++, target, edges, request, settings};
}

// A new subscriber reads its input once, as a library registration does, so a
// failing device is an error at once rather than a failure event later.
void check_input(int port) {
    int level = 0;
    int result = 0;
    int error = 0;
    {
        const py::gil_scoped_release unlocked;
        result = dio_read_input(port, &level);
        error = errno;
    }
    if (result != DIO_OK) {
        raise_device("input", port, error);
    }
    if (level != 0 && level != 1) {
        raise_odd_level("input", port, level);
    }
}

[[noreturn]] void raise_failure(const Failure &failure, int port) {
    if (failure.result == DIO_ERR_THREAD) {
        throw std::runtime_error("the watcher's poll thread could not be started");
    }
    raise_device("input", port, failure.error);
}

// With the hub's lock held: puts `subscriber` in, in the place of the
// callback `old` when there is one, which comes back.
std::optional<Subscriber> put(Hub &hub, Subscriber &&subscriber, std::uint64_t old) {
    for (Subscriber &each : hub.subscribers) {
        if (old != 0 && each.id == old) {
            std::optional<Subscriber> replaced = std::move(each);
            each = std::move(subscriber);
            return replaced;
        }
    }
    hub.subscribers.push_back(std::move(subscriber));
    return std::nullopt;
}

// Adds a subscriber, replacing the callback when `as_callback`.
std::uint64_t add(const Request &request, const py::object &target, bool as_callback) {
    Subscriber subscriber = subscriber_of(request, target);
    const std::uint64_t id = subscriber.id;
    check_input(request.port);
    Hub &hub = hub_of(request.port);
    std::optional<Request> conflict;
    Failure failure;
    std::vector<py::object> dropped; // released with the GIL
    {
        const py::gil_scoped_release unlocked;
        std::unique_lock held(hub.lock);
        const std::uint64_t old = as_callback ? hub.callback : 0;
        if (const Subscriber *other = conflicting(hub, subscriber.settings, old)) {
            conflict = other->request;
        } else {
            std::optional<Subscriber> replaced = put(hub, std::move(subscriber), old);
            if (as_callback) {
                hub.callback = id;
            }
            failure = settle(hub, held, true);
            if (failure.result != DIO_OK) {
                dropped.push_back(take(hub, id));
                // The old callback comes back unless another has replaced ours meanwhile.
                if (replaced && hub.callback == 0) {
                    hub.callback = replaced->id;
                    hub.subscribers.push_back(std::move(*replaced));
                    replaced.reset();
                }
                settle(hub, held, false);
            } else if (replaced) {
                wait_for_dispatch(hub, held);
            }
            if (replaced) {
                dropped.push_back(std::move(replaced->target));
            }
        }
    }
    if (conflict) {
        throw py::value_error(conflict_text(request, *conflict));
    }
    if (failure.result != DIO_OK) {
        raise_failure(failure, request.port);
    }
    return id;
}

// Removes the subscriber `id`, or the callback when `id` is 0.
void remove(int port, std::uint64_t id) {
    Hub &hub = hub_of(port);
    py::object dropped;
    {
        const py::gil_scoped_release unlocked;
        std::unique_lock held(hub.lock);
        dropped = take(hub, id != 0 ? id : hub.callback);
        if (dropped) {
            settle(hub, held, false);
            wait_for_dispatch(hub, held);
        }
    }
}

} // namespace

void set_event_type(const py::object &type) {
    event_type.dec_ref();
    event_type = type;
    event_type.inc_ref();
}

void watch(const Request &request, const py::object &callback) {
    add(request, callback, true);
}

void unwatch(int port) {
    remove(port, 0);
}

std::uint64_t subscribe(const Request &request, const py::object &target) {
    return add(request, target, false);
}

void unsubscribe(int port, std::uint64_t id) {
    if (id != 0) {
        remove(port, id);
    }
}

std::size_t subscriber_count(int port) {
    Hub &hub = hub_of(port);
    const py::gil_scoped_release unlocked;
    const std::lock_guard guard(hub.lock);
    return hub.subscribers.size();
}

void close_all(bool final) {
    for (Hub &hub : *hubs) {
        std::vector<py::object> dropped;
        {
            const py::gil_scoped_release unlocked;
            std::unique_lock held(hub.lock);
            for (Subscriber &subscriber : hub.subscribers) {
                dropped.push_back(std::move(subscriber.target));
            }
            hub.subscribers.clear();
            hub.callback = 0;
            settle(hub, held, false);
            wait_for_dispatch(hub, held);
        }
    }
    if (final) {
        closing = true;
    }
}

void after_fork_in_child() {
    // Another thread may have held a hub's lock at the fork, and the library
    // dropped every watch: the old hubs are left as they are, with the
    // references they hold.
    hubs = make_hubs();
    in_handler = false;
}

} // namespace lineio_python
