#pragma once

// Remove a half-done file before reporting a failure, keeping errno so the
// report names the cause of the failure and not of the clean-up.
void remove_keeping_errno(const char *path);
