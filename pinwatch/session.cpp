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

// The sessions looked for, and of them those with a process seen.
struct Search {
    const Sessions &sessions;
    bool seen[Sessions::kRoom];
};

bool mark_member(const lineio_process *process, void *context) {
    auto &search = *static_cast<Search *>(context);
    const pid_t *begin = search.sessions.ids;
    const pid_t *end = begin + search.sessions.count;
    if (const pid_t *at = std::find(begin, end, process->session); at != end) {
        search.seen[at - begin] = true;
    }
    return true;
}

} // namespace

bool signal_session(pid_t session, int signal) {
    Groups groups{session, signal, {}, 0};
    lineio_each_process(signal_group, &groups);
    return groups.count != 0;
}

void keep_living(Sessions *sessions) {
    if (sessions->count == 0) {
        return;
    }
    Search search{*sessions, {}};
    lineio_each_process(mark_member, &search);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sessions->count; ++i) {
        if (search.seen[i]) {
            sessions->ids[kept++] = sessions->ids[i];
        }
    }
    sessions->count = kept;
}

} // namespace pinwatch
