/*
 * C helpers that reach below the portable interfaces: starting child processes, opening a path
 * through a privileged helper, and reading or steering a block device's size and caching.
 * sovanta_authopen starts the helper through sovanta_spawn with the helper's standard output on
 * one end of a socket pair, then takes the opened descriptor from the one message the helper sends
 * back. The other functions act on any descriptor, such as one received this way. Where the
 * platform is not Linux, the direct, read-ahead and drop functions change nothing and return 0.
 */
#define _GNU_SOURCE
#include "CSovanta.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

extern char **environ;

int sovanta_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions, char *const argv[],
                  int ownGroup) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    /* The mask set above is applied only with POSIX_SPAWN_SETSIGMASK among the flags, so the flags
       start with it. */
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        /* Group 0 makes the child's own process ID its group ID. */
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    int spawned = posix_spawn(pid, path, actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

int sovanta_authopen(const char *helper, const char *path, int flags, int *error) {
    if (error) *error = 0;
    int sockets[2];
    /* Close-on-exec keeps both ends out of any other child; dup2 onto descriptor 1 gives the
       helper a copy without that flag. */
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        if (error) *error = errno;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], 1);
    posix_spawn_file_actions_addclose(&actions, sockets[0]);
    char flagText[32];
    snprintf(flagText, sizeof flagText, "%d", flags);
    char *argv[] = {(char *)helper, "-stdoutpipe", "-o", flagText, (char *)path, NULL};
    pid_t pid = 0;
    /* In the caller's process group: an interrupt from the terminal may end a
     * password prompt, and a helper that dies leaves nothing open behind. */
    int spawned = sovanta_spawn(&pid, helper, &actions, argv, 0);
    posix_spawn_file_actions_destroy(&actions);
    /* The parent drops its copy of the helper's end, so that recvmsg sees end-of-file when the
       helper exits without sending, instead of blocking forever. */
    close(sockets[1]);
    if (spawned != 0) {
        close(sockets[0]);
        if (error) *error = spawned;
        return -1;
    }

    char data[64];
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct iovec iov = {.iov_base = data, .iov_len = sizeof data};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    ssize_t got;
    do {
        /* Retried when a signal interrupts the wait; the received descriptor comes marked
           close-on-exec. */
        got = recvmsg(sockets[0], &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int fd = -1;
    /* A result of 0 means the helper closed its end without sending; only the first
       descriptor-passing message is taken. */
    if (got > 0) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c != NULL; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
                break;
            }
        }
    }
    close(sockets[0]);
    int status = 0;
    /* The helper is reaped on success too, so that no zombie is left behind. */
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0) return fd;
    /* A nonzero exit code is passed on; a helper that exited with 0 but sent nothing, or was ended
       by a signal, gives 13. */
    if (error) *error = (WIFEXITED(status) && WEXITSTATUS(status) != 0) ? WEXITSTATUS(status) : 13;
    return -1;
}

int sovanta_device_geometry(int fd, uint32_t *blockSize, uint64_t *blockCount) {
#ifdef __linux__
    int logical = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) return -1;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
    *blockSize = (uint32_t)logical;
    *blockCount = bytes / (uint64_t)logical;
    return 0;
#else
    if (ioctl(fd, 0x40046418, blockSize) != 0) return -1;
    if (ioctl(fd, 0x40086419, blockCount) != 0) return -1;
    return 0;
#endif
}

int sovanta_set_nocache(int fd) {
#ifdef __linux__
    /* Offset 0 with length 0 covers the whole file. */
    return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#else
    return fcntl(fd, 48, 1);
#endif
}

int sovanta_set_direct(int fd, int on) {
#ifdef __linux__
    /* The flag belongs to the file description, and can be changed on any
     * descriptor, also one received from the privileged open helper, which
     * a user who is not root cannot open anew. */
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    /* Unchanged flags skip the F_SETFL call. */
    if (wanted == flags) return 0;
    return fcntl(fd, F_SETFL, wanted) == 0 ? 0 : -1;
#else
    /* A raw device node reads the device itself, past every cache. */
    (void)fd;
    (void)on;
    return 0;
#endif
}

int sovanta_set_readahead(int fd, int on) {
#ifdef __linux__
    int error = posix_fadvise(fd, 0, 0, on ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
    if (error != 0) {
        /* posix_fadvise returns its error instead of setting errno, so it is copied there to keep
           the -1-with-errno contract. */
        errno = error;
        return -1;
    }
    return 0;
#else
    /* A raw device node reads only what it is asked for. */
    (void)fd;
    (void)on;
    return 0;
#endif
}

int sovanta_drop_cached(int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
    /* Only whole pages are dropped: the range is widened to the pages that
     * hold any of its bytes. */
    long page = sysconf(_SC_PAGESIZE);
    uint64_t size = page > 0 ? (uint64_t)page : 4096;
    /* With 4096-byte pages, offset 5000 and length 100 give first 4096 and end 8192, so the one
       page holding bytes 5000 to 5099 is dropped. */
    uint64_t first = offset / size * size, end = (offset + length + size - 1) / size * size;
    int error = posix_fadvise(fd, (off_t)first, (off_t)(end - first), POSIX_FADV_DONTNEED);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
#else
    (void)fd;
    (void)offset;
    (void)length;
    return 0;
#endif
}
