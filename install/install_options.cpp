// The one record of options for this run, read by every step of the install.
#include "install_options.h"

// Constant-initialised: costs nothing at start-up.
InstallOptions install_options;
