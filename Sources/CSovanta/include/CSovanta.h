/* C functions that need the platform's low-level interfaces. */
#ifndef SOVANTA_CSOVANTA_H
#define SOVANTA_CSOVANTA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the privileged open helper for path with the given open flags and
 * receives the descriptor it opened over a socket pair. Returns the descriptor,
 * or -1 with *error (when given) set to the helper's exit code, or 13. */
int sovanta_authopen(const char *helper, const char *path, int flags, int *error);

/* Block size and block count of a disk device; 0 when both were read, else -1. */
int sovanta_device_geometry(int fd, uint32_t *blockSize, uint64_t *blockCount);

/* Keeps reads of the descriptor out of the page cache. */
int sovanta_set_nocache(int fd);

/* A second descriptor, read-only, of the file or device that fd reads, for
 * reads that go to the device sector by sector, bypassing the page cache and
 * its read-ahead: one opened with O_DIRECT (*direct set to 1; offsets, lengths
 * and buffers must then be aligned to the logical block size), or, where the
 * device does not take such reads (EINVAL), one of its own with read-ahead off
 * (*direct set to 0). -1 with errno set when neither could be opened. */
int sovanta_open_uncached(int fd, int *direct);

#ifdef __cplusplus
}
#endif

#endif
