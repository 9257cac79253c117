// The log of -o: one pipe from every child, whole lines to the file.
//
// The supervisor holds both ends of the pipe for its whole life, so that
// each new child gets the same pipe and output that a child's own children
// write after it has ended still arrives; the pipe never reaches end of file.
#include "output_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"
#include "error_codes.h"
#include "keep_errno.h"
#include "messages.h"

namespace {

// Lines are gathered here; a longer one goes out in pieces, in order. Only a
// supervisor with -o touches it, so it costs the others no memory.
constexpr size_t BUFFER_SIZE = 64 * 1024;
char buffer[BUFFER_SIZE];
size_t pending = 0;
// Reads per call of output_log_forward before signals are looked at again.
constexpr int READS_PER_TURN = 16;
// Calls of it when a child has ended: what the child wrote fits in the pipe
// and the buffer many times over, and a descendant that keeps writing must
// not hold the next start back for ever.
constexpr int DRAIN_TURNS = 4;

// The log at name in directory_fd, checked as a pid file is: someone who
// planted a link or a file of theirs there would have us append the
// command's output to a file of their choosing. -1 with errno.
int open_checked(int directory_fd, const char *name) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = above_standard_streams(openat(directory_fd, name, flags, 0600));
    if (fd == -1) return -1;
    struct stat opened;
    int refusal = 0;
    if (fstat(fd, &opened) == -1)
        refusal = errno;
    else if (!S_ISREG(opened.st_mode))
        refusal = EFTYPE;
    else if (opened.st_uid != geteuid())
        refusal = EOTHEROWNER;
    else if (opened.st_nlink > 1)
        refusal = EMANYLINKS;
    // O_NONBLOCK only kept the open from waiting for a FIFO's reader.
    else if (fcntl(fd, F_SETFL, O_APPEND) == -1)
        refusal = errno;
    if (refusal == 0) return fd;
    close(fd);
    errno = refusal;
    return -1;
}

void write_out(OutputLog *log, const char *data, size_t length) {
    while (length > 0) {
        ssize_t written = write(log->fd, data, length);
        if (written == -1 && errno == EINTR) continue;
        if (written <= 0) {
            // What did not fit is lost; the service goes on, and so do we.
            if (written == 0) errno = ENOSPC;
            if (!log->failing) warn("log file ``%s''", log->name);
            log->failing = true;
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    log->failing = false;
}

// Writes the ended lines gathered so far, or a full buffer of one long line.
void write_whole_lines(OutputLog *log) {
    const void *last_newline = memrchr(buffer, '\n', pending);
    size_t whole = last_newline != nullptr
                       ? static_cast<size_t>(static_cast<const char *>(last_newline) - buffer) + 1
                   : pending == BUFFER_SIZE ? pending
                                            : 0;
    if (whole == 0) return;
    write_out(log, buffer, whole);
    pending -= whole;
    memmove(buffer, buffer + whole, pending);
}

}  // namespace

int output_log_open(const char *path, OutputLog *log) {
    if (*path == '\0') {
        errno = ENOENT;
        return -1;
    }
    const char *name;
    int directory_fd = above_standard_streams(open_directory_of(path, &name));
    if (directory_fd == -1) return -1;
    size_t name_size = strlen(name) + 1;
    int failure = *name == '\0' ? EISDIR : name_size > sizeof log->name ? ENAMETOOLONG : 0;
    int fd = failure == 0 ? open_checked(directory_fd, name) : -1;
    if (fd == -1) {
        if (failure != 0) errno = failure;
        close_keeping_errno(directory_fd);
        return -1;
    }
    log->fd = fd;
    log->directory_fd = directory_fd;
    memcpy(log->name, name, name_size);
    return 0;
}

int output_log_make_pipe(OutputLog *log) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1) return -1;
    log->pipe_read = ends[0];
    log->pipe_write = ends[1];
    return fcntl(log->pipe_read, F_SETFL, O_NONBLOCK);
}

int output_log_attach(const OutputLog &log) {
    if (dup2(log.pipe_write, STDOUT_FILENO) == -1 || dup2(log.pipe_write, STDERR_FILENO) == -1) return -1;
    return 0;
}

bool output_log_forward(OutputLog *log) {
    for (int turn = 0; turn < READS_PER_TURN; turn++) {
        ssize_t got = read(log->pipe_read, buffer + pending, BUFFER_SIZE - pending);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == -1 && errno != EAGAIN) warn("read");
            return false;
        }
        pending += static_cast<size_t>(got);
        write_whole_lines(log);
    }
    return true;
}

void output_log_drain(OutputLog *log) {
    for (int turn = 0; turn < DRAIN_TURNS && output_log_forward(log); turn++) {
    }
    if (pending > 0) write_out(log, buffer, pending);
    pending = 0;
}

void output_log_reopen(OutputLog *log) {
    int fd = open_checked(log->directory_fd, log->name);
    if (fd == -1) {
        warn("log file ``%s''", log->name);
        return;
    }
    close(log->fd);
    log->fd = fd;
    log->failing = false;
}
