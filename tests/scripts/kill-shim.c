/* Preloaded into every process of a transaction script's run: counts the file-changing calls of the whole
   process tree in one shared counter. With KVO_SNAPSHOT_FIFO it stops the tree just before each counted call and
   asks the test to copy the drives and records, which then hold exactly what a crash before that call would leave.
   Flushes are never carried out. Built by run-tests.sh. */
#define _GNU_SOURCE
#include <dlfcn.h>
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

/* Asks the test for a copy of the state before call n and waits until it is taken. The request goes into the
   FIFO and the answer is one byte from the FIFO of the same name with ".done" appended; the test keeps both open,
   so neither open blocks. */
static void ask_snapshot (const char* fifo, unsigned long n)
{
    char done[4096];
    size_t length = strlen (fifo);
    if (length + sizeof ".done" > sizeof done)
        return;
    memcpy (done, fifo, length);
    memcpy (done + length, ".done", sizeof ".done");
    char line[32];
    int size = snprintf (line, sizeof line, "%lu\n", n);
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

/* Raw system calls only, so the bookkeeping never counts itself. The counter's lock is held while the copy is
   taken, so every other process of the tree waits at its own next change. */
static void before_change (void)
{
    const char* counter = getenv ("KVO_KILL_COUNTER");
    if (counter == NULL)
        return;
    int fd = (int) syscall (SYS_openat, AT_FDCWD, counter, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    syscall (SYS_flock, fd, LOCK_EX);
    unsigned long n = 0;
    syscall (SYS_pread64, fd, &n, sizeof n, 0);
    n++;
    syscall (SYS_pwrite64, fd, &n, sizeof n, 0);
    const char* fifo = getenv ("KVO_SNAPSHOT_FIFO");
    if (fifo != NULL)
        ask_snapshot (fifo, n);
    syscall (SYS_close, fd);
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
            before_change ();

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

int creat (const char* path, mode_t mode) { before_change (); return REAL (creat) (path, mode); }
int creat64 (const char* path, mode_t mode) { before_change (); return REAL (creat64) (path, mode); }
int mkdir (const char* path, mode_t mode) { before_change (); return REAL (mkdir) (path, mode); }
int mkdirat (int dir, const char* path, mode_t mode) { before_change (); return REAL (mkdirat) (dir, path, mode); }
int rename (const char* a, const char* b) { before_change (); return REAL (rename) (a, b); }
int renameat (int da, const char* a, int db, const char* b) { before_change (); return REAL (renameat) (da, a, db, b); }
int renameat2 (int da, const char* a, int db, const char* b, unsigned int f)
{
    before_change ();
    return REAL (renameat2) (da, a, db, b, f);
}
int unlink (const char* path) { before_change (); return REAL (unlink) (path); }
int unlinkat (int dir, const char* path, int f) { before_change (); return REAL (unlinkat) (dir, path, f); }
int rmdir (const char* path) { before_change (); return REAL (rmdir) (path); }
int symlink (const char* a, const char* b) { before_change (); return REAL (symlink) (a, b); }
int symlinkat (const char* a, int d, const char* b) { before_change (); return REAL (symlinkat) (a, d, b); }
int link (const char* a, const char* b) { before_change (); return REAL (link) (a, b); }
/* Flushes are counted but not carried out: after a crash of the process tree the kernel still holds every write,
   so they change nothing the test can see, and a flush waits for every disk writer of the machine. */
int fsync (int fd) { before_change (); (void) fd; return 0; }
int fdatasync (int fd) { before_change (); (void) fd; return 0; }
void sync (void) { before_change (); }
int syncfs (int fd) { before_change (); (void) fd; return 0; }
int ftruncate (int fd, off_t n) { before_change (); return REAL (ftruncate) (fd, n); }

ssize_t write (int fd, const void* data, size_t n)
{
    if (writes_file (fd))
        before_change ();
    return REAL (write) (fd, data, n);
}

/* Buffered output (busybox's printf) reaches the file inside the C library, past write above: its flush is the
   kill point. */
static void before_flush (FILE* stream)
{
    FILE* s = stream != NULL ? stream : stdout;
    if (__fpending (s) > 0 && writes_file (fileno (s)))
        before_change ();
}

int fflush (FILE* stream) { before_flush (stream); return REAL (fflush) (stream); }
int fclose (FILE* stream) { before_flush (stream); return REAL (fclose) (stream); }
