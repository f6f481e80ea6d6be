// The session a command runs in: its first process leads it, and whatever
// the command starts stays in it unless it leaves, so ending the session
// reaches what the command left running after its first process ended.
#ifndef PINWATCH_SESSION_H
#define PINWATCH_SESSION_H

#include <cstddef>
#include <sys/types.h>

namespace pinwatch {

// Sends `signal` once to each process group of `session`; false when no
// process of it is left (or none has joined it yet).
bool signal_session(pid_t session, int signal);

// Sessions of ended commands that a process of may have outlived.
struct Sessions {
    static constexpr std::size_t kRoom = 1024;
    pid_t ids[kRoom] = {};
    std::size_t count = 0;
};

// Leaves in `sessions` only those with a process that has not ended.
void keep_living(Sessions *sessions);

} // namespace pinwatch

#endif
