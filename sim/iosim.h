/*
 * Device simulator: a user-space stand-in for the "/dev/dio" and
 * "/dev/ttyQ0".."/dev/ttyQ3" drivers, interposed at the C library boundary
 * (the open family, ioctl and close). Active only while IOSIM_DIR names a
 * directory; that directory holds the simulated state as small text files.
 * Preload libiosim.so into a program, or link iosim_static into a test.
 */
#ifndef IOSIM_IOSIM_H
#define IOSIM_IOSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The emulated descriptors this process holds open right now. */
int iosim_open_count(void);

/* The requests this process has issued on emulated descriptors so far. */
unsigned long iosim_request_count(void);

#ifdef __cplusplus
}
#endif

#endif
