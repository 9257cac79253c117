#include "install_options.h"

// Constant-initialised: costs nothing at start-up.
InstallOptions install_options;
