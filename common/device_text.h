/* How every program words what the device did wrong. */
#ifndef LINEIO_COMMON_DEVICE_TEXT_H
#define LINEIO_COMMON_DEVICE_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "cannot read /dev/dio: the driver reported level <level>, not 0 or 1" */
void lineio_odd_level_text(char *out, size_t size, int level);

#ifdef __cplusplus
}
#endif

#endif
