#include "common/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The next whole number at `*at`, after blanks; false when there is none. */
static bool take_number(const char **at, long *value) {
    char *end = NULL;
    errno = 0;
    *value = strtol(*at, &end, 10);
    if (end == *at || errno != 0) {
        return false;
    }
    *at = end;
    return true;
}

/* Reads /proc/PID/NAME into `text` (`size` bytes with its NUL): false when
 * it cannot be read, the process being gone. */
static bool read_proc_file(int directory, const char *pid, const char *name, char *text,
                           size_t size) {
    char path[64];
    snprintf(path, sizeof path, "%s/%s", pid, name);
    const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

/* True while a thread of the process is left: its first thread shows as a
 * zombie once it has ended, though the others still run. */
static bool threads_left(int directory, const char *pid) {
    char text[4096];
    if (!read_proc_file(directory, pid, "status", text, sizeof text)) {
        return false;
    }
    const char *line = strstr(text, "\nThreads:");
    long count = 0;
    if (line == NULL) {
        return false;
    }
    line += strlen("\nThreads:");
    return take_number(&line, &count) && count > 1;
}

/* Reads /proc/PID/stat: false for a process gone, ended or unreadable. */
static bool read_process(int directory, const char *pid, struct lineio_process *process) {
    char text[512];
    if (!read_proc_file(directory, pid, "stat", text, sizeof text)) {
        return false;
    }
    /* The name may hold blanks and parentheses; the fields after it do not:
     * the state, then the parent, the group and the session. */
    const char *at = strrchr(text, ')');
    if (at == NULL || at[1] != ' ' || at[2] == 'X' || at[2] == '\0' ||
        (at[2] == 'Z' && !threads_left(directory, pid))) {
        return false;
    }
    at += 3;
    long id = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
    const char *name = pid;
    if (!take_number(&at, &parent) || !take_number(&at, &group) || !take_number(&at, &session) ||
        !take_number(&name, &id)) {
        return false;
    }
    process->pid = (pid_t)id;
    process->parent = (pid_t)parent;
    process->group = (pid_t)group;
    process->session = (pid_t)session;
    return true;
}

void lineio_each_process(bool (*each)(const struct lineio_process *process, void *context),
                         void *context) {
    DIR *processes = opendir("/proc");
    if (processes == NULL) {
        return;
    }
    /* A stream of this call's own: readdir is safe on it. */
    /* cppcheck-suppress readdirCalled */
    for (const struct dirent *entry; (entry = readdir(processes)) != NULL;) {
        struct lineio_process process;
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            read_process(dirfd(processes), entry->d_name, &process) && !each(&process, context)) {
            break;
        }
    }
    closedir(processes);
}
