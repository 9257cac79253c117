// The run's last step: its verbose lines must have reached standard output.
#pragma once

// Flush standard output and exit 0; when any verbose line could not be
// written (a full device, a closed pipe while SIGPIPE is ignored), report
// "stdout: <reason>" and exit with EX_IOERR instead.
[[noreturn]] void exit_checking_output();
