/* Preloaded into a program under test: flock() refused as some network and FUSE filesystems
   refuse it. */
#include <errno.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
