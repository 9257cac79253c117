// The process title shown by ps and /proc/PID/cmdline.
#pragma once

// Call with main's arguments before anything else looks at them: the
// arguments and the environment are copied out of the area the kernel shows,
// and argv's and environ's pointers are moved to the copy, so that every
// pointer taken from them afterwards stays valid whatever title is written.
void proctitle_init(int argc, char **argv);
// Title becomes "name: " followed by the formatted text, cut to fit the area.
void setproctitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
