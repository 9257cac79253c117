// install: copy files into place with their final owner, group, mode and
// flags, or create directory paths (-d).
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
// whatever happens to the path meanwhile; a single target's status is handed
// on, not asked again.
void run_file_mode(const CommandLine &command_line) {
    int count = command_line.operand_count;
    char **operands = command_line.operands;
    const char *target = operands[count - 1];
    TargetOperand operand;
    look_at_target_operand(target, &operand);
    if (operand.directory_fd >= 0) {
        for (int i = 0; i < count - 1; ++i)
            install_file(operands[i], target, operand, command_line.flags_word,
                         command_line.call_flags | TO_DIRECTORY);
        install_waiting_files();
        // The directory stays open until the run ends, which closes it.
        return;
    }
    if (count != 2) {
        // Links followed, as the words say: a dangling one names nothing.
        struct stat status;
        if (stat(target, &status) != 0)
            warnx("target directory `%s' does not exist", target);
        else
            warnx("target `%s' is not a directory", target);
        print_usage();
    }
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
    else
        run_file_mode(command_line);
    // A verbose line that could not be written makes the run fail, after
    // every file has been installed.
    exit_checking_output();
}
