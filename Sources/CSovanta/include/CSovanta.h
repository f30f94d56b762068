/* C functions that need the platform's low-level interfaces. */
#ifndef SOVANTA_CSOVANTA_H
#define SOVANTA_CSOVANTA_H

#include <spawn.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the privileged open helper for path with the given open flags and
 * receives the descriptor it opened over a socket pair. Returns the descriptor,
 * or -1 with *error (when given) set to the helper's exit code, or 13. */
int sovanta_authopen(const char *helper, const char *path, int flags, int *error);

/* posix_spawn with this process's environment, the child taking signals as
 * usual whatever the caller holds back (the command-line tool holds back the
 * interrupts for a thread of its own). With ownGroup the child leads a
 * process group of its own, so that an interrupt typed at the terminal,
 * which goes to the caller's whole group, reaches only the caller, which
 * then ends the work in order. 0 or the error number. */
int sovanta_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions, char *const argv[],
                  int ownGroup);

/* Block size and block count of a disk device; 0 when both were read, else -1. */
int sovanta_device_geometry(int fd, uint32_t *blockSize, uint64_t *blockCount);

/* Keeps reads of the descriptor out of the page cache. */
int sovanta_set_nocache(int fd);

/* Turns direct reads of the descriptor's file on (on != 0) or off: reads
 * that go to the device itself, past the page cache and its read-ahead, for
 * whole logical blocks into buffers aligned to them. The setting is shared by
 * every descriptor of the same open file. 0, or -1 with errno set (EINVAL
 * where the file does not take direct reads). */
int sovanta_set_direct(int fd, int on);

/* Turns the read-ahead of the descriptor's open file on (on != 0) or off, so
 * that a read takes from the device only the pages it asks for. 0, or -1 with
 * errno set. */
int sovanta_set_readahead(int fd, int on);

/* Drops the cached pages of the descriptor's file in the range, so that the
 * next read of them goes to the device. 0, or -1 with errno set. */
int sovanta_drop_cached(int fd, uint64_t offset, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
