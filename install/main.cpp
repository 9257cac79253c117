// install: copy files into place with their final owner, group, mode and
// flags, or create directory paths (-d).
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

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

// Every operand but the last into the last when it is a directory, otherwise
// exactly one source to one target. The last operand is looked up once: a
// directory is opened then and every file goes in through that descriptor,
// whatever happens to the path meanwhile.
void run_file_mode(const CommandLine &command_line) {
    int count = command_line.operand_count;
    char **operands = command_line.operands;
    const char *target = operands[count - 1];
    // O_PATH: nothing is opened for real, so a fifo or device here is only looked at.
    int target_fd = open(target, O_PATH | O_CLOEXEC);
    struct stat target_status;
    bool target_found = target_fd >= 0 && fstat(target_fd, &target_status) == 0;
    if (target_found && S_ISDIR(target_status.st_mode)) {
        for (int i = 0; i < count - 1; ++i)
            install_file(operands[i], target, target_fd, command_line.flags_word,
                         command_line.call_flags | TO_DIRECTORY);
        close(target_fd);
        return;
    }
    if (target_fd >= 0) close(target_fd);
    if (count != 2) {
        if (!target_found)
            warnx("target directory `%s' does not exist", target);
        else
            warnx("target `%s' is not a directory", target);
        print_usage();
    }
    install_file(operands[0], target, -1, command_line.flags_word, command_line.call_flags);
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
