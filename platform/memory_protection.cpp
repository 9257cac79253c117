// Keeping the supervisor out of the out-of-memory killer's reach, through the
// process's score in /proc. Children inherit the score, so they put back the
// one the process started with before they run anything.
#include "memory_protection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *SCORE_PATH = "/proc/self/oom_score_adj";

int starting_score;
bool score_lowered;  // only then is there anything to put back

bool write_score(const char *text, size_t length) {
    int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
    if (fd == -1) return false;
    ssize_t written = write(fd, text, length);
    close(fd);
    return written == static_cast<ssize_t>(length);
}

}  // namespace

void protect_from_oom() {
    // One descriptor to read the score and to write the new one.
    int fd = open(SCORE_PATH, O_RDWR | O_CLOEXEC);
    if (fd == -1) return;
    char text[16];
    ssize_t length = read(fd, text, sizeof text - 1);
    if (length <= 0) {
        close(fd);
        return;
    }
    text[length] = '\0';
    char *end;
    errno = 0;
    long score = strtol(text, &end, 10);
    if (errno != 0 || end == text || score < -1000 || score > 1000) {
        close(fd);
        return;
    }
    starting_score = static_cast<int>(score);
    // Lowering the score needs CAP_SYS_RESOURCE; without it we simply stay as we are.
    score_lowered = pwrite(fd, "-1000", 5, 0) == 5;
    close(fd);
}

void restore_oom_score() {
    if (!score_lowered) return;
    char text[16];
    int length = snprintf(text, sizeof text, "%d", starting_score);
    if (write_score(text, static_cast<size_t>(length))) score_lowered = false;
}
