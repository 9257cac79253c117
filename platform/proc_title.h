// The process title shown by ps and /proc/PID/cmdline.
#pragma once

// Note the argument area. Call at start-up with main's arguments, before
// anything changes them; the first setproctitle moves arguments and
// environment out of the area before it writes over it.
void proctitle_init(int argc, char **argv);
// Title becomes "name: " followed by the formatted text, cut to fit the area.
void setproctitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
