// The C++ API in two plugins of one program, each a shared object built with
// hidden visibility and so each with its own copy of the header's code: what
// the process shares (which inputs have a watch, which handler runs) is the
// C library's, which the program holds once. A watch made by one plugin and
// destroyed by the other inside its own handler lives until the handler
// returns, and its input is free again for both.
#include "build_path.h"
#include "dio.h"
#include "eventually.h"
#include "sim_dir.h"

#include <atomic>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// One loaded copy of the plugin.
class Plugin {
  public:
    // cppcheck-suppress noDestructor ; never unloaded, on purpose (below)
    explicit Plugin(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        watch_ = reinterpret_cast<Watch>(dlsym(handle_, "plugin_watch"));
        destroy_ = reinterpret_cast<Destroy>(dlsym(handle_, "plugin_destroy"));
    }
    // Never unloaded: the poll thread may run its code for the life of the process.
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    bool loaded() const { return watch_ != nullptr && destroy_ != nullptr; }
    void *watch(int port, void (*on_event)(void *), void (*on_freed)(void *), void *cookie) const {
        return watch_(port, on_event, on_freed, cookie);
    }
    void destroy(void *watch) const { destroy_(watch); }

  private:
    using Watch = void *(*)(int, void (*)(void *), void (*)(void *), void *);
    using Destroy = void (*)(void *);
    void *handle_;
    Watch watch_ = nullptr;
    Destroy destroy_ = nullptr;
};

// A watch of one plugin that the other destroys from inside its handler.
struct Crossing {
    const Plugin *destroyer;
    std::atomic<void *> watch{nullptr};
    std::atomic<bool> finished{false}; // the handler went on after the destruction
    std::atomic<bool> freed{false};
    std::atomic<bool> freed_after_handler{false};

    static void on_event(void *cookie) {
        auto *self = static_cast<Crossing *>(cookie);
        if (void *watch = self->watch.exchange(nullptr)) {
            self->destroyer->destroy(watch);
            self->finished = true;
        }
    }
    static void on_freed(void *cookie) {
        auto *self = static_cast<Crossing *>(cookie);
        self->freed_after_handler = self->finished.load();
        self->freed = true;
    }
};

void nothing(void * /*cookie*/) {}

int trigger_of(int port) {
    int trigger = 0;
    unsigned long hold = 0;
    EXPECT_EQ(dio_watch_settings(port, &trigger, &hold), DIO_OK);
    return trigger;
}

TEST(CxxPlugins, AWatchDestroyedInsideItsHandlerByAnotherPlugin) {
    const SimDir sim;
    sim.use_in_process();
    const Plugin maker(WATCH_PLUGIN_A);
    const Plugin destroyer(WATCH_PLUGIN_B);
    ASSERT_TRUE(maker.loaded() && destroyer.loaded());
    Crossing crossing{&destroyer};
    crossing.watch = maker.watch(2, Crossing::on_event, Crossing::on_freed, &crossing);
    ASSERT_NE(crossing.watch.load(), nullptr);
    sim.set("dio.in2", "1");
    ASSERT_TRUE(eventually([&] { return crossing.freed.load(); }));
    EXPECT_TRUE(crossing.freed_after_handler);
    EXPECT_EQ(trigger_of(2), DIO_TRIGGER_OFF);
    // The input is free again, for the plugin that watched it first too.
    void *again = maker.watch(2, nothing, nothing, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(destroyer.watch(2, nothing, nothing, nullptr), nullptr); // one watch per input
    destroyer.destroy(again);
    EXPECT_EQ(trigger_of(2), DIO_TRIGGER_OFF);
}

} // namespace
