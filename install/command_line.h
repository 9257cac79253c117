// The installer's command line: its options read into install_options, and
// its usage text.
#pragma once

// What the command line gives besides the options record.
struct CommandLine {
    unsigned long flags_word = 0;             // -f, parsed
    unsigned call_flags = 0;                  // EXPLICIT_FLAGS with -f
    bool create_leading_directories = false;  // -D: the target's missing directories made first
    char *target_directory = nullptr;         // -t: every operand is a source to put there
    bool no_target_directory = false;         // -T: the last operand is never a directory
    char **operands = nullptr;
    int operand_count = 0;  // at least one with -d or -t, exactly two with -T, else two or more
};

// Read argv into install_options and *command_line, owner and group resolved
// to ids. A usage error, a bad mode, flag or id ends the run.
void parse_command_line(int argc, char **argv, CommandLine *command_line);

// Write the usage text to standard error and end with EX_USAGE.
[[noreturn]] void print_usage();
