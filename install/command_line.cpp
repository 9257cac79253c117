// The installer's command line: its options read into install_options, and
// its usage text.
#include "command_line.h"

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sysexits.h>
#include <unistd.h>

#include "file_flags.h"
#include "install_options.h"
#include "messages.h"
#include "numeric_id.h"
#include "symbolic_mode.h"

namespace {

// The owner and group as given, resolved once the whole line is read.
struct AccountNames {
    const char *group = nullptr;  // -g
    const char *owner = nullptr;  // -o
};

// -f: the flag word to set exactly.
void read_flags_option(char *text, CommandLine *command_line) {
    unsigned long set = 0;
    if (strtofflags(&text, &set, nullptr) != 0) errx(EX_USAGE, "%s: invalid flag", text);
    command_line->flags_word = set;
    command_line->call_flags |= EXPLICIT_FLAGS;
}

// -m: an octal or symbolic mode, applied to nothing.
void read_mode_option(const char *text) {
    void *compiled = setmode(text);
    if (compiled == nullptr) errx(EX_USAGE, "invalid file mode: %s", text);
    install_options.target_mode = getmode(compiled, 0);
    free(compiled);
}

void read_options(int argc, char **argv, CommandLine *command_line, AccountNames *names) {
    InstallOptions &options = install_options;
    int letter;
    while ((letter = getopt(argc, argv, "+B:bCcDdf:g:Mm:o:pSsTt:v")) != -1) {
        switch (letter) {
        case 'B':
            // An empty suffix would make the backup name the target itself.
            if (*optarg == '\0') errx(EX_USAGE, "-B: empty backup suffix");
            options.backup_suffix = optarg;
            options.backup = true;
            break;
        case 'b': options.backup = true; break;
        case 'C': options.compare = true; break;
        case 'c': break;  // copying is what we always do
        case 'D': command_line->create_leading_directories = true; break;
        case 'd': options.make_directories = true; break;
        case 'f': read_flags_option(optarg, command_line); break;
        case 'g': names->group = optarg; break;
        case 'M': options.mapping_disabled = true; break;
        case 'm': read_mode_option(optarg); break;
        case 'o': names->owner = optarg; break;
        case 'p':
            options.preserve_times = true;
            options.compare = true;
            break;
        case 'S': options.use_temp_copy = true; break;
        case 's': options.strip = true; break;
        case 'T': command_line->no_target_directory = true; break;
        case 't': command_line->target_directory = optarg; break;
        case 'v': options.verbose_output = true; break;
        default: print_usage();
        }
    }
    command_line->operand_count = argc > optind ? argc - optind : 0;
    command_line->operands = argv + optind;
}

// Two options that make no sense together: the usage error names them.
void refuse_together(bool both_given, const char *first, const char *second) {
    if (!both_given) return;
    warnx("%s and %s may not be specified together", first, second);
    print_usage();
}

// What the operands must be: directories with -d, sources with -t, exactly
// a source and a target with -T, else sources and a target.
void check_operand_count(const CommandLine &command_line) {
    int count = command_line.operand_count;
    if (count == 0) print_usage();
    if (command_line.target_directory != nullptr || install_options.make_directories) return;
    if (count == 1) print_usage();
    if (command_line.no_target_directory && count > 2) {
        warnx("-T takes exactly two operands");
        print_usage();
    }
}

// Options that exclude or imply each other, and the operand count.
void check_option_combinations(const CommandLine &command_line) {
    InstallOptions &options = install_options;
    bool directories = options.make_directories;
    bool named_directory = command_line.target_directory != nullptr;
    refuse_together(directories && options.strip, "-d", "-s");
    refuse_together(directories && command_line.create_leading_directories, "-d", "-D");
    refuse_together(directories && named_directory, "-d", "-t");
    refuse_together(directories && command_line.no_target_directory, "-d", "-T");
    refuse_together(named_directory && command_line.no_target_directory, "-t", "-T");
    if (getenv("DONTSTRIP") != nullptr) {
        warnx("DONTSTRIP set - will not strip installed binaries");
        options.strip = false;
    }
    check_operand_count(command_line);
    // Stripping rewrites the file, so comparing needs the result beside the target.
    if (options.compare && options.strip) options.use_temp_copy = true;
}

// A name in the account databases, else a number.
void resolve_account_names(const AccountNames &names) {
    InstallOptions &options = install_options;
    if (names.group != nullptr) {
        struct group *entry = getgrnam(names.group);
        options.group_gid =
            entry != nullptr ? entry->gr_gid : static_cast<gid_t>(id_from_text(names.group, "group"));
    }
    if (names.owner != nullptr) {
        struct passwd *entry = getpwnam(names.owner);
        options.owner_uid =
            entry != nullptr ? entry->pw_uid : static_cast<uid_t>(id_from_text(names.owner, "user"));
    }
}

}  // namespace

void parse_command_line(int argc, char **argv, CommandLine *command_line) {
    // The parser's own diagnostics name the program as our messages do.
    if (argc > 0) argv[0] = const_cast<char *>(program_name());
    AccountNames names;
    read_options(argc, argv, command_line, &names);
    check_option_combinations(*command_line);
    resolve_account_names(names);
}

void print_usage() {
    static const char text[] =
        "usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
        "               [-o owner] file1 file2\n"
        "       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
        "               [-o owner] file1 ... fileN directory\n"
        "       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";
    write_to_stderr(text, sizeof text - 1);
    exit(EX_USAGE);
}
