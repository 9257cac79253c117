// The supervisor that stays behind with -p or -r.
#pragma once

#include "daemon_options.h"

// In the supervisor this never returns: it exits EXIT_LAUNCH_FAILED when it
// cannot set itself up or fork, EXIT_SUCCESS otherwise. It returns in every child it forks, with the
// launcher's signal mask back in place, so that the caller can run the command there.
void supervise(const DaemonOptions &options, char **command);
