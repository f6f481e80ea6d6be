/*
 * The living processes, as /proc shows them: for a program that must reach
 * what a child of its own left behind, once that child may have ended.
 */
#ifndef LINEIO_COMMON_PROCESSES_H
#define LINEIO_COMMON_PROCESSES_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lineio_process {
    pid_t pid;
    pid_t parent;
    pid_t group;
    pid_t session;
};

/* Calls `each` for every process that has not ended (one ended and not yet
 * collected by its parent is left out), until `each` returns false. */
void lineio_each_process(bool (*each)(const struct lineio_process *process, void *context),
                         void *context);

#ifdef __cplusplus
}
#endif

#endif
