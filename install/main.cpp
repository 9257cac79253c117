// install: copy files into place with their final owner, group, mode and
// flags, or create directory paths (-d).

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "directory_path.h"
#include "file_flags.h"
#include "install_file.h"
#include "install_options.h"
#include "messages.h"
#include "symbolic_mode.h"

int main(int argc, char **argv) {
    set_program_name(argc > 0 ? argv[0] : "install");
    // The parser's own diagnostics name the program as our messages do.
    if (argc > 0) argv[0] = const_cast<char *>(program_name());

    unsigned long flags_word = 0;
    unsigned call_flags = 0;
    const char *group_text = nullptr;
    const char *owner_text = nullptr;
    InstallOptions &options = install_options;

    int letter;
    while ((letter = getopt(argc, argv, "+B:bCcdf:g:Mm:o:pSsv")) != -1) {
        switch (letter) {
        case 'B':
            options.backup_suffix = optarg;
            options.backup = true;
            break;
        case 'b': options.backup = true; break;
        case 'C': options.compare = true; break;
        case 'c': break;  // copying is what we always do
        case 'd': options.make_directories = true; break;
        case 'f': {
            char *text = optarg;
            unsigned long set = 0;
            if (strtofflags(&text, &set, nullptr) != 0) errx(64, "%s: invalid flag", text);
            flags_word = set;
            call_flags |= EXPLICIT_FLAGS;
            break;
        }
        case 'g': group_text = optarg; break;
        case 'M': options.mapping_disabled = true; break;
        case 'm': {
            void *compiled = setmode(optarg);
            if (compiled == nullptr) errx(64, "invalid file mode: %s", optarg);
            options.target_mode = getmode(compiled, 0);
            free(compiled);
            break;
        }
        case 'o': owner_text = optarg; break;
        case 'p':
            options.preserve_times = true;
            options.compare = true;
            break;
        case 'S': options.use_temp_copy = true; break;
        case 's': options.strip = true; break;
        case 'v': options.verbose_output = true; break;
        default: print_usage();
        }
    }
    int operand_count = argc > optind ? argc - optind : 0;
    char **operands = argv + optind;

    if (options.strip && options.make_directories) {
        warnx("-d and -s may not be specified together");
        print_usage();
    }
    if (getenv("DONTSTRIP") != nullptr) {
        warnx("DONTSTRIP set - will not strip installed binaries");
        options.strip = false;
    }
    if (operand_count == 0 || (operand_count == 1 && !options.make_directories)) print_usage();
    // Stripping rewrites the file, so comparing needs the result beside the target.
    if (options.compare && options.strip) options.use_temp_copy = true;

    if (group_text != nullptr) {
        struct group *entry = getgrnam(group_text);
        options.group_gid =
            entry != nullptr ? entry->gr_gid : static_cast<gid_t>(id_from_text(group_text, "group"));
    }
    if (owner_text != nullptr) {
        struct passwd *entry = getpwnam(owner_text);
        options.owner_uid =
            entry != nullptr ? entry->pw_uid : static_cast<uid_t>(id_from_text(owner_text, "user"));
    }

    if (options.make_directories) {
        for (int i = 0; i < operand_count; ++i) make_directory_path(operands[i]);
        return 0;
    }

    const char *target = operands[operand_count - 1];
    struct stat target_status;
    bool target_found = stat(target, &target_status) == 0;
    if (target_found && S_ISDIR(target_status.st_mode)) {
        for (int i = 0; i < operand_count - 1; ++i)
            install_file(operands[i], target, flags_word, call_flags | TO_DIRECTORY);
        return 0;
    }
    if (operand_count != 2) {
        if (!target_found)
            warnx("target directory `%s' does not exist", target);
        else
            warnx("target `%s' is not a directory", target);
        print_usage();
    }

    const char *source = operands[0];
    if (target_found) {
        struct stat source_status;
        if (stat(source, &source_status) != 0) err(71, "%s", source);
        if (!S_ISREG(target_status.st_mode)) {
            errno = EFTYPE;
            err(71, "%s", target);
        }
        if (source_status.st_dev == target_status.st_dev && source_status.st_ino == target_status.st_ino)
            errx(64, "%s and %s are the same file", source, target);
    }
    install_file(source, target, flags_word, call_flags);
    return 0;
}
