/*
 * Ends the run after flushing standard output, failing if any write to it went wrong.
 */
#include "output_check.h"

#include <cstdlib>
#include <sysexits.h>

#include "messages.h"
#include "standard_output.h"

void exit_checking_output() {
    flush_output();
    int error = standard_output_error();
    if (error != 0) errc(EX_IOERR, error, "stdout");
    exit(EX_OK);
}
