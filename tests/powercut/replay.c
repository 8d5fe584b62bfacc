/* Reads a block log written by the kernel's log-writes device-mapper target and rebuilds the logged device as it
 * stood after a chosen prefix of the log, with chosen writes of that prefix left out (writes the device had not
 * flushed, lost at a power cut).
 *
 *   replay list LOG                          one line per entry: index, flags, sector, sectors, mark text
 *   replay apply LOG IMAGE END [SKIP...]     writes entries 0..END-1 onto IMAGE (a copy of the device as it was
 *                                            when logging began), leaving out the entries numbered in SKIP
 *
 * The log: a super block in sector 0 (magic, version, entry count, sector size), then per entry one sector holding
 * the entry (sector, sector count, flags, data length; a mark's text follows in the same sector), then the written
 * data unless the entry is a discard. Sectors of the entry are in the device's sector size. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>
#include <endian.h>

enum { flag_flush = 1, flag_fua = 2, flag_discard = 4, flag_mark = 8, flag_metadata = 16 };

static const uint64_t log_magic = 0x6a736677736872ULL;

struct log_super {
    uint64_t magic;
    uint64_t version;
    uint64_t entries;
    uint32_t sector_size;
};

struct log_entry {
    uint64_t sector;
    uint64_t sectors;
    uint64_t flags;
    uint64_t data_len;
};

static void die (const char* what)
{
    fprintf (stderr, "replay: %s%s%s\n", what, errno ? ": " : "", errno ? strerror (errno) : "");
    exit (2);
}

static void read_at (int fd, void* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread (fd, (char*) buffer + done, size - done, (off_t) (offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            die ("the log ends inside an entry");
        }
        done += (size_t) n;
    }
}

static void write_at (int fd, const void* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite (fd, (const char*) buffer + done, size - done, (off_t) (offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die ("cannot write the image");
        done += (size_t) n;
    }
}

struct log_reader {
    int fd;
    uint32_t sector_size;
    uint64_t entries;
    uint64_t next;     /* byte offset of the next entry */
    unsigned char* sector;
};

static void open_log (struct log_reader* r, const char* path)
{
    struct log_super super;
    unsigned char raw[sizeof super];
    r->fd = open (path, O_RDONLY);
    if (r->fd < 0)
        die ("cannot open the log");
    read_at (r->fd, raw, sizeof raw, 0);
    memcpy (&super, raw, sizeof super);
    if (le64toh (super.magic) != log_magic || le64toh (super.version) != 1)
        die ("not a log-writes log");
    r->sector_size = le32toh (super.sector_size);
    if (r->sector_size < 512 || r->sector_size > 65536 || (r->sector_size & (r->sector_size - 1)))
        die ("the log's sector size is not a power of two from 512 to 64 KiB");
    r->entries = le64toh (super.entries);
    r->next = r->sector_size;
    r->sector = malloc (r->sector_size);
    if (!r->sector)
        die ("out of memory");
}

/* Reads the next entry; its mark text, when it has one, is left in r->sector after the entry. */
static void next_entry (struct log_reader* r, struct log_entry* e)
{
    read_at (r->fd, r->sector, r->sector_size, r->next);
    memcpy (e, r->sector, sizeof *e);
    e->sector = le64toh (e->sector);
    e->sectors = le64toh (e->sectors);
    e->flags = le64toh (e->flags);
    e->data_len = le64toh (e->data_len);
    if (e->sectors > (1ULL << 32) || e->sector > (1ULL << 40))
        die ("an entry's extent is out of range");
    if ((e->flags & flag_mark) && e->data_len >= r->sector_size - sizeof *e)
        die ("a mark's text is longer than its sector");
    r->next += r->sector_size;
}

static uint64_t data_bytes (const struct log_reader* r, const struct log_entry* e)
{
    return (e->flags & flag_discard) ? 0 : e->sectors * r->sector_size;
}

static int list (const char* path)
{
    struct log_reader r;
    struct log_entry e;
    open_log (&r, path);
    for (uint64_t i = 0; i < r.entries; ++i) {
        next_entry (&r, &e);
        char flags[6], *f = flags;
        if (e.flags & flag_flush) *f++ = 'F';
        if (e.flags & flag_fua) *f++ = 'U';
        if (e.flags & flag_discard) *f++ = 'D';
        if (e.flags & flag_mark) *f++ = 'M';
        if (f == flags) *f++ = 'W';
        *f = 0;
        printf ("%llu %s %llu %llu", (unsigned long long) i, flags, (unsigned long long) e.sector,
                (unsigned long long) e.sectors);
        if (e.flags & flag_mark) {
            /* marks are the test's own step names: printed only up to the first byte outside plain ASCII */
            const unsigned char* text = r.sector + sizeof e;
            putchar (' ');
            for (uint64_t k = 0; k < e.data_len && text[k] > 32 && text[k] < 127; ++k)
                putchar (text[k]);
        }
        putchar ('\n');
        r.next += data_bytes (&r, &e);
    }
    return 0;
}

static int apply (const char* path, const char* image_path, uint64_t end, char** skip, int skips)
{
    struct log_reader r;
    struct log_entry e;
    open_log (&r, path);
    if (end > r.entries)
        die ("the log holds fewer entries than asked for");
    int image = open (image_path, O_RDWR);
    if (image < 0)
        die ("cannot open the image");
    off_t image_size = lseek (image, 0, SEEK_END);
    char* left_out = calloc (end + 1, 1);
    size_t capacity = 1 << 20;
    unsigned char* data = malloc (capacity);
    if (!left_out || !data)
        die ("out of memory");
    for (int k = 0; k < skips; ++k) {
        char* stop;
        errno = 0;
        unsigned long long n = strtoull (skip[k], &stop, 10);
        if (errno || *stop || stop == skip[k] || n >= end)
            die ("an entry to leave out is not a number below the end");
        left_out[n] = 1;
    }
    for (uint64_t i = 0; i < end; ++i) {
        next_entry (&r, &e);
        uint64_t bytes = e.sectors * r.sector_size;
        uint64_t offset = e.sector * r.sector_size;
        if ((e.flags & (flag_mark | flag_flush)) && !e.sectors)
            continue;
        if (offset + bytes > (uint64_t) image_size)
            die ("an entry writes past the end of the image");
        if (bytes > capacity) {
            capacity = bytes;
            data = realloc (data, capacity);
            if (!data)
                die ("out of memory");
        }
        if (e.flags & flag_discard)
            memset (data, 0, bytes);
        else
            read_at (r.fd, data, bytes, r.next);
        r.next += data_bytes (&r, &e);
        if (!left_out[i])
            write_at (image, data, bytes, offset);
    }
    if (fsync (image) != 0)
        die ("cannot flush the image");
    close (image);
    return 0;
}

int main (int argc, char** argv)
{
    if (argc == 3 && strcmp (argv[1], "list") == 0)
        return list (argv[2]);
    if (argc >= 5 && strcmp (argv[1], "apply") == 0) {
        char* stop;
        errno = 0;
        unsigned long long end = strtoull (argv[4], &stop, 10);
        if (errno || *stop || stop == argv[4])
            die ("the end is not a number");
        return apply (argv[2], argv[3], end, argv + 5, argc - 5);
    }
    fprintf (stderr, "usage: replay list LOG | replay apply LOG IMAGE END [SKIP...]\n");
    return 2;
}
