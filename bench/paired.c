/*
 * Times two commands in pairs: each round runs the tool and the reference
 * once, in alternating order, so drift in the machine's speed cancels out.
 * Prints the median wall time of each in microseconds, the median of the
 * per-round ratios and the median of the per-round differences (tool less
 * reference) in microseconds.
 *
 *   paired RUNS TOOL [ARGS...] -- REFERENCE [ARGS...]
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double run_us(char **argv, const posix_spawn_file_actions_t *quiet) {
    struct timespec start;
    struct timespec end;
    pid_t pid;
    int status = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawn(&pid, argv[0], quiet, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(1);
    }
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof values[0], by_value);
    return values[count / 2];
}

int main(int argc, char **argv) {
    int split = 2;
    while (split < argc && strcmp(argv[split], "--") != 0) {
        ++split;
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 0;
    if (runs < 1 || split == 2 || split >= argc - 1) {
        fprintf(stderr, "usage: paired RUNS TOOL [ARGS...] -- REFERENCE [ARGS...]\n");
        return 2;
    }
    argv[split] = NULL;
    char **tool = argv + 2;
    char **reference = argv + split + 1;

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);

    double *tool_us = calloc((size_t)runs, sizeof(double));
    double *reference_us = calloc((size_t)runs, sizeof(double));
    double *ratios = calloc((size_t)runs, sizeof(double));
    double *differences = calloc((size_t)runs, sizeof(double));
    if (tool_us == NULL || reference_us == NULL || ratios == NULL || differences == NULL) {
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            tool_us[i] = run_us(tool, &quiet);
            reference_us[i] = run_us(reference, &quiet);
        } else {
            reference_us[i] = run_us(reference, &quiet);
            tool_us[i] = run_us(tool, &quiet);
        }
        ratios[i] = tool_us[i] / reference_us[i];
        differences[i] = tool_us[i] - reference_us[i];
    }
    printf("%.1f %.1f %.3f %.1f\n", median(tool_us, runs), median(reference_us, runs),
           median(ratios, runs), median(differences, runs));
    free(tool_us);
    free(reference_us);
    free(ratios);
    free(differences);
    return 0;
}
