// install: copy files into place with their final owner, group, mode and
// flags (with -D, making the directories they go in first), or create
// directory paths (-d).
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "command_line.h"
#include "directory_path.h"
#include "error_codes.h"
#include "file_flags.h"
#include "install_file.h"
#include "install_options.h"
#include "interruption.h"
#include "messages.h"
#include "output_check.h"
#include "printable_name.h"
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

// Every source into the target directory that operand holds open, in
// command-line order. The directory stays open until the run ends, which
// closes it.
void install_into_directory(char **sources, int count, const char *directory, const TargetOperand &operand,
                            const CommandLine &command_line) {
    for (int i = 0; i < count; ++i)
        install_file(sources[i], directory, operand, command_line.flags_word,
                     command_line.call_flags | TO_DIRECTORY);
    install_waiting_files();
}

// -D: a target directory and its parents, made where missing as -d makes
// parents. A broken pipe waits until the path is whole.
void make_target_directory(char *path) {
    start_file();
    make_missing_directories(path);
    finish_file();
}

// -D: the directories a single target lies in, made the same way.
void make_target_leading_directories(char *target) {
    start_file();
    make_leading_directories(target);
    finish_file();
}

// A last operand that can only be a directory: the target of several
// sources, or written with a trailing "/".
bool names_a_directory(const char *target, int operand_count) {
    size_t length = strlen(target);
    return operand_count > 2 || (length > 0 && target[length - 1] == '/');
}

// -T: the last operand is the file to install to, whatever it is. A directory
// there is described rather than entered, so that the install refuses it as
// any target that is not a regular file; a link to one is replaced as every
// link at a target is.
void take_as_single_target(TargetOperand *operand) {
    if (operand->directory_fd < 0) return;
    if (!operand->looked_at && fstat_flags(operand->directory_fd, &operand->status) == 0) {
        operand->looked_at = true;
        operand->exists = true;
    }
    close(operand->directory_fd);
    operand->directory_fd = -1;
}

// -t directory: every operand a source, installed into the directory named
// first, which must be one (with -D, it is made first).
void run_named_directory_mode(const CommandLine &command_line) {
    char *directory = command_line.target_directory;
    if (command_line.create_leading_directories) make_target_directory(directory);
    TargetOperand operand;
    look_at_target_operand(directory, &operand);
    if (operand.directory_fd < 0) {
        // Links followed, as for the directory form: the cause is the path's.
        struct stat status;
        if (stat(directory, &status) == 0) errno = ENOTDIR;
        err(EX_OSERR, "%s", directory);
    }
    install_into_directory(command_line.operands, command_line.operand_count, directory, operand,
                           command_line);
}

// Every operand but the last into the last when it is a directory, otherwise
// exactly one source to one target (always so with -T). The last operand is
// looked up once: a directory is opened then and every file goes in through
// that descriptor, whatever happens to the path meanwhile; a single target's
// status is handed on, not asked again. With -D what is missing of the
// target's directory is made first.
void run_file_mode(const CommandLine &command_line) {
    int count = command_line.operand_count;
    char **operands = command_line.operands;
    char *target = operands[count - 1];
    bool make_leading = command_line.create_leading_directories;
    bool single_target = command_line.no_target_directory;
    if (make_leading && !single_target && names_a_directory(target, count)) make_target_directory(target);
    TargetOperand operand;
    look_at_target_operand(target, &operand);
    if (single_target) take_as_single_target(&operand);
    if (operand.directory_fd >= 0) {
        install_into_directory(operands, count - 1, target, operand, command_line);
        return;
    }
    if (count != 2) {
        // Links followed, as the words say: a dangling one names nothing.
        struct stat status;
        if (stat(target, &status) != 0)
            warnx("target directory `%s' does not exist", printable_name(target));
        else
            warnx("target `%s' is not a directory", printable_name(target));
        print_usage();
    }
    // The target cannot exist where its directory was missing: what the
    // look found stays true once the directory is made.
    if (make_leading) make_target_leading_directories(target);
    install_file(operands[0], target, operand, command_line.flags_word, command_line.call_flags);
    install_waiting_files();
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
    else if (command_line.target_directory != nullptr)
        run_named_directory_mode(command_line);
    else
        run_file_mode(command_line);
    // A verbose line that could not be written makes the run fail, after
    // every file has been installed.
    exit_checking_output();
}
