// install: copy files into place with their final owner, group, mode and
// flags, or create directory paths (-d).
#include <cerrno>
#include <sys/stat.h>
#include <sysexits.h>

#include "command_line.h"
#include "directory_path.h"
#include "error_codes.h"
#include "install_file.h"
#include "install_options.h"
#include "interruption.h"
#include "messages.h"
#include "output_check.h"
#include "standard_output.h"

namespace {

void run_directory_mode(const CommandLine &command_line) {
    for (int i = 0; i < command_line.operand_count; ++i) {
        // A broken pipe waits until the directory has its owner and mode.
        start_file();
        make_directory_path(command_line.operands[i]);
        finish_file();
    }
}

// Two files given as source and target: refused when they are one file, or
// when the target exists but is not a regular file. The user named this
// target, so that ends the run; inside a directory it only skips the file.
void refuse_unfit_target(const char *source, const char *target, const struct stat &target_status) {
    struct stat source_status;
    if (stat(source, &source_status) != 0) err(EX_OSERR, "%s", source);
    if (!S_ISREG(target_status.st_mode)) {
        errno = EFTYPE;
        err(EX_OSERR, "%s", target);
    }
    if (source_status.st_dev == target_status.st_dev && source_status.st_ino == target_status.st_ino)
        errx(EX_USAGE, "%s and %s are the same file", source, target);
}

// Every operand but the last into the last when it is a directory, otherwise
// exactly one source to one target.
void run_file_mode(const CommandLine &command_line) {
    int count = command_line.operand_count;
    char **operands = command_line.operands;
    const char *target = operands[count - 1];
    struct stat target_status;
    bool target_found = stat(target, &target_status) == 0;
    if (target_found && S_ISDIR(target_status.st_mode)) {
        for (int i = 0; i < count - 1; ++i)
            install_file(operands[i], target, command_line.flags_word,
                         command_line.call_flags | TO_DIRECTORY);
        return;
    }
    if (count != 2) {
        if (!target_found)
            warnx("target directory `%s' does not exist", target);
        else
            warnx("target `%s' is not a directory", target);
        print_usage();
    }
    if (target_found) refuse_unfit_target(operands[0], target, target_status);
    install_file(operands[0], target, command_line.flags_word, command_line.call_flags);
}

}  // namespace

int main(int argc, char **argv) {
    set_program_name(argc > 0 ? argv[0] : "install");
    // A closed 0, 1 or 2 would be taken by the first file opened, and verbose
    // lines or warnings would then be written into that file.
    if (open_standard_descriptors() != 0) err(EX_OSERR, "/dev/null");
    CommandLine command_line;
    parse_command_line(argc, argv, &command_line);
    prepare_for_signals(install_options.verbose_output);
    if (install_options.make_directories)
        run_directory_mode(command_line);
    else
        run_file_mode(command_line);
    // A verbose line that could not be written makes the run fail, after
    // every file has been installed.
    exit_checking_output();
}
