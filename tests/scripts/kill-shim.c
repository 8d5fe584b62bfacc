/* Preloaded into every process of a transaction script's run: counts the file-changing calls of the whole
   process tree in one shared counter. With KVO_SNAPSHOT_FIFO it stops the tree just before each counted call and
   asks the test what to do: copy the drives and records, which then hold exactly what a crash before that call
   would leave, or pull a medium. With KVO_DATA_FAULT ("full" or "readonly") and KVO_DATA_FAULT_AT k, /data fills
   up or turns read-only at its k-th write: from then on the calls under /data fail as they would there. With
   KVO_RENAME_FAULT, renames of the paths holding that text fail.
   Flushes are never carried out. Built by run-tests.sh. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Asks the test what to do before call n, a call of the kind `what`, and waits for its answer. The request goes into the
   FIFO and the answer is one byte from the FIFO of the same name with ".done" appended; the test keeps both open,
   so neither open blocks. */
static void ask_snapshot (const char* fifo, unsigned long n, const char* what)
{
    char done[4096];
    size_t length = strlen (fifo);
    if (length + sizeof ".done" > sizeof done)
        return;
    memcpy (done, fifo, length);
    memcpy (done + length, ".done", sizeof ".done");
    char line[64];
    int size = snprintf (line, sizeof line, "%lu %s\n", n, what);
    int request = (int) syscall (SYS_openat, AT_FDCWD, fifo, O_WRONLY | O_CLOEXEC);
    if (request < 0)
        return;
    syscall (SYS_write, request, line, (size_t) size);
    syscall (SYS_close, request);
    int answer = (int) syscall (SYS_openat, AT_FDCWD, done, O_RDONLY | O_CLOEXEC);
    if (answer < 0)
        return;
    char byte;
    syscall (SYS_read, answer, &byte, 1);
    syscall (SYS_close, answer);
}

/* Adds one to a shared counter file and returns the new count, with the counter's lock held on *fd (-1 when
   there is no counter). Raw system calls only, so the bookkeeping never counts itself. */
static unsigned long count_call (const char* counter, int* fd)
{
    *fd = counter != NULL ? (int) syscall (SYS_openat, AT_FDCWD, counter, O_RDWR | O_CLOEXEC) : -1;
    if (*fd < 0)
        return 0;
    syscall (SYS_flock, *fd, LOCK_EX);
    unsigned long n = 0;
    syscall (SYS_pread64, *fd, &n, sizeof n, 0);
    n++;
    syscall (SYS_pwrite64, *fd, &n, sizeof n, 0);
    return n;
}

/* The counter's lock is held while the test is asked, so every other process of the tree waits at its own next
   change. */
static void before_change (const char* what)
{
    int fd;
    unsigned long n = count_call (getenv ("KVO_KILL_COUNTER"), &fd);
    if (fd < 0)
        return;
    const char* fifo = getenv ("KVO_SNAPSHOT_FIFO");
    if (fifo != NULL)
        ask_snapshot (fifo, n, what);
    syscall (SYS_close, fd);
}

/* True, with errno set, when a change of the path under /data fails: a full file system refuses what needs
   space, a read-only one everything. Only the calls that need space are counted. */
static int data_fault (const char* path, int needs_space)
{
    const char* kind = getenv ("KVO_DATA_FAULT");
    if (kind == NULL || path == NULL || strncmp (path, "/data/", 6) != 0)
        return 0;
    unsigned long n = 0;
    int fd;
    if (needs_space)
        n = count_call (getenv ("KVO_DATA_COUNTER"), &fd);
    else if ((fd = (int) syscall (SYS_openat, AT_FDCWD, getenv ("KVO_DATA_COUNTER"), O_RDONLY | O_CLOEXEC)) >= 0)
        syscall (SYS_pread64, fd, &n, sizeof n, 0);
    if (fd >= 0)
        syscall (SYS_close, fd);
    const char* at = getenv ("KVO_DATA_FAULT_AT");
    if (at == NULL || n < strtoul (at, NULL, 10))
        return 0;
    if (strcmp (kind, "readonly") == 0)
        errno = EROFS;
    else if (needs_space)
        errno = ENOSPC;
    else
        return 0;
    return 1;
}

/* With KVO_RENAME_FAULT, a rename whose source path holds that text fails with EIO, as on a failing card. */
static int rename_fault (const char* from)
{
    const char* text = getenv ("KVO_RENAME_FAULT");
    if (text == NULL || *text == '\0' || from == NULL || strstr (from, text) == NULL)
        return 0;
    errno = EIO;
    return 1;
}

static int fd_fault (int fd, int needs_space)
{
    if (getenv ("KVO_DATA_FAULT") == NULL)
        return 0;
    char link[64];
    char path[4096];
    snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
    long length = syscall (SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return data_fault (path, needs_space);
}

static int writes_file (int fd)
{
    struct stat st;
    return syscall (SYS_fstat, fd, &st) == 0 && S_ISREG (st.st_mode);
}

static int opens_for_change (int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

#define REAL(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))

#define OPEN_LIKE(name, ...)                                                    \
    int name (__VA_ARGS__, int flags, ...)                                      \
    {                                                                           \
        mode_t mode = 0;                                                        \
        if (flags & (O_CREAT | O_TMPFILE))                                      \
        {                                                                       \
            va_list ap;                                                         \
            va_start (ap, flags);                                               \
            mode = va_arg (ap, mode_t);                                         \
            va_end (ap);                                                        \
        }                                                                       \
        if (opens_for_change (flags))                                           \
        {                                                                       \
            before_change ("open");                                                   \
            if (data_fault (path, 1))                                           \
                return -1;                                                      \
        }

OPEN_LIKE (open, const char* path)
    return REAL (open) (path, flags, mode);
}
OPEN_LIKE (open64, const char* path)
    return REAL (open64) (path, flags, mode);
}
OPEN_LIKE (openat, int dir, const char* path)
    return REAL (openat) (dir, path, flags, mode);
}
OPEN_LIKE (openat64, int dir, const char* path)
    return REAL (openat64) (dir, path, flags, mode);
}

int creat (const char* path, mode_t mode) { before_change ("open"); return data_fault (path, 1) ? -1 : REAL (creat) (path, mode); }
int creat64 (const char* path, mode_t mode) { before_change ("open"); return data_fault (path, 1) ? -1 : REAL (creat64) (path, mode); }
int mkdir (const char* path, mode_t mode) { before_change ("mkdir"); return data_fault (path, 1) ? -1 : REAL (mkdir) (path, mode); }
int mkdirat (int dir, const char* path, mode_t mode)
{
    before_change ("mkdir");
    return data_fault (path, 1) ? -1 : REAL (mkdirat) (dir, path, mode);
}
int rename (const char* a, const char* b)
{
    before_change ("rename");
    return data_fault (b, 0) || rename_fault (a) ? -1 : REAL (rename) (a, b);
}
int renameat (int da, const char* a, int db, const char* b)
{
    before_change ("rename");
    return data_fault (b, 0) || rename_fault (a) ? -1 : REAL (renameat) (da, a, db, b);
}
int renameat2 (int da, const char* a, int db, const char* b, unsigned int f)
{
    before_change ("rename");
    return data_fault (b, 0) || rename_fault (a) ? -1 : REAL (renameat2) (da, a, db, b, f);
}
int unlink (const char* path) { before_change ("unlink"); return data_fault (path, 0) ? -1 : REAL (unlink) (path); }
int unlinkat (int dir, const char* path, int f)
{
    before_change ("unlink");
    return data_fault (path, 0) ? -1 : REAL (unlinkat) (dir, path, f);
}
int rmdir (const char* path) { before_change ("unlink"); return REAL (rmdir) (path); }
int symlink (const char* a, const char* b) { before_change ("link"); return REAL (symlink) (a, b); }
int symlinkat (const char* a, int d, const char* b) { before_change ("link"); return REAL (symlinkat) (a, d, b); }
int link (const char* a, const char* b) { before_change ("link"); return REAL (link) (a, b); }
/* Flushes are counted but not carried out: after a crash of the process tree the kernel still holds every write,
   so they change nothing the test can see, and a flush waits for every disk writer of the machine. */
int fsync (int fd) { before_change ("flush"); (void) fd; return 0; }
int fdatasync (int fd) { before_change ("flush"); (void) fd; return 0; }
void sync (void) { before_change ("flush"); }
int syncfs (int fd) { before_change ("flush"); (void) fd; return 0; }
int ftruncate (int fd, off_t n) { before_change ("truncate"); return REAL (ftruncate) (fd, n); }

ssize_t write (int fd, const void* data, size_t n)
{
    if (writes_file (fd))
    {
        before_change ("write");
        if (fd_fault (fd, 1))
            return -1;
    }
    return REAL (write) (fd, data, n);
}

/* Buffered output (busybox's printf) reaches the file inside the C library, past write above: its flush is the
   kill point. */
static int before_flush (FILE* stream)
{
    FILE* s = stream != NULL ? stream : stdout;
    if (__fpending (s) == 0 || ! writes_file (fileno (s)))
        return 0;
    before_change ("write");
    if (! fd_fault (fileno (s), 1))
        return 0;
    // what a full or read-only /data refuses never reaches it
    __fpurge (s);
    return 1;
}

int fflush (FILE* stream)
{
    if (before_flush (stream))
        return EOF;
    return REAL (fflush) (stream);
}
int fclose (FILE* stream)
{
    int failed = before_flush (stream);
    int result = REAL (fclose) (stream);
    return failed ? EOF : result;
}
