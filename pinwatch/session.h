// The session a command runs in: its first process leads it, and whatever
// the command starts stays in it unless it leaves, so ending the session
// reaches what the command left running after its first process ended.
#ifndef PINWATCH_SESSION_H
#define PINWATCH_SESSION_H

#include <sys/types.h>

namespace pinwatch {

// Sends `signal` once to each process group of `session`; false when no
// process of it is left (or none has joined it yet).
bool signal_session(pid_t session, int signal);

// True while a process of `session` has not ended.
bool session_alive(pid_t session);

} // namespace pinwatch

#endif
