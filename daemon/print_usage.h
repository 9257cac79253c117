// The launcher's usage text.
#pragma once

[[noreturn]] void print_usage();
