// A plugin of a program that uses the C++ API, built as CMake builds
// plugins: a shared object with hidden visibility, so each one loaded holds
// its own copy of the header's inline code and of anything the header
// would define. The test loads two copies and lets one destroy the other's
// watch.
#include <exception>
#include <lineio/dio.hpp>
#include <memory>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Tells the test when the handler object holding it is destroyed; held by
// a unique_ptr, so once.
struct Notice {
    void (*freed)(void *cookie);
    void *cookie;
    ~Notice() { freed(cookie); }
};

} // namespace

// A watch of input `port` for both edges whose handler calls
// `on_event(cookie)`; `on_freed(cookie)` is called when the handler object
// is destroyed. Null when the watch cannot be made.
PLUGIN_EXPORT void *plugin_watch(int port, void (*on_event)(void *), void (*on_freed)(void *),
                                 void *cookie) {
    try {
        return new lineio::watch(
            port, lineio::edge::both,
            [on_event, cookie, notice = std::unique_ptr<Notice>(new Notice{on_freed, cookie})](
                const lineio::event &) { on_event(cookie); });
    } catch (const std::exception &) {
        return nullptr;
    }
}

PLUGIN_EXPORT void plugin_destroy(void *watch) {
    delete static_cast<lineio::watch *>(watch);
}
