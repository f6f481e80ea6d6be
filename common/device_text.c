/*
 * Formats into the caller's buffer, cutting what does not fit `size`.
 */
#include "common/device_text.h"

#include <stdio.h>

void lineio_odd_level_text(char *out, size_t size, int level) {
    snprintf(out, size, "cannot read /dev/dio: the driver reported level %d, not 0 or 1", level);
}
