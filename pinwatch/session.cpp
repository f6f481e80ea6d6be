#include "session.h"

#include "common/processes.h"

#include <algorithm>
#include <csignal>
#include <cstddef>

namespace pinwatch {

namespace {

// The groups signalled so far: each once, since a signal sent twice could
// run a command's trap twice. Past the room a group may get it again.
struct Groups {
    pid_t session;
    int signal;
    pid_t signalled[64];
    std::size_t count;
};

bool signal_group(const lineio_process *process, void *context) {
    auto &groups = *static_cast<Groups *>(context);
    const pid_t *end = groups.signalled + groups.count;
    if (process->session != groups.session ||
        std::find(static_cast<const pid_t *>(groups.signalled), end, process->group) != end) {
        return true;
    }
    ::kill(-process->group, groups.signal);
    if (groups.count < sizeof groups.signalled / sizeof groups.signalled[0]) {
        groups.signalled[groups.count++] = process->group;
    }
    return true;
}

struct Search {
    pid_t session;
    bool found;
};

bool find_member(const lineio_process *process, void *context) {
    auto &search = *static_cast<Search *>(context);
    search.found = process->session == search.session;
    return !search.found;
}

} // namespace

bool signal_session(pid_t session, int signal) {
    Groups groups{session, signal, {}, 0};
    lineio_each_process(signal_group, &groups);
    return groups.count != 0;
}

bool session_alive(pid_t session) {
    Search search{session, false};
    lineio_each_process(find_member, &search);
    return search.found;
}

} // namespace pinwatch
