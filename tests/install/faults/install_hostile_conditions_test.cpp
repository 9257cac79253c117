// The installer under conditions that careful administrators, build systems
// and attackers create as a matter of course: standard descriptors closed,
// verbose output into a closed pipe or a full device, symbolic links planted
// at the target, backup names that are the source, locked files that cannot
// be moved aside, flag lists only partly known to Linux, paths near the
// limit, an empty backup suffix, target names that look like options.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "fault_helpers.h"
#include "file_attributes.h"
#include "strip_script.h"

namespace {

// Run the installer in dir with args. arrange runs in the child just before
// the exec, with standard output and error on the files "out" and "err" in
// scratch (read back into the result); it may close or replace any descriptor.
ts::RunResult run_arranged(const std::string &dir, const std::string &scratch,
                           const std::vector<std::string> &args, const std::function<void()> &arrange,
                           const std::vector<std::string> &env = {}) {
    // Standard output and error go to files in scratch rather than to pipes, so the arrange hook
    // can close or replace descriptors 0 to 2 freely and whatever the installer did manage to
    // write is still read back. Callers pass a scratch directory apart from dir, so these two
    // files never show up among the temporaries or listings the tests check in dir.
    ts::StartOptions options;
    options.cwd = dir;
    options.out = scratch + "/out";
    options.err = scratch + "/err";
    options.env_set = env;
    // The hook runs after out and err are already on descriptors 1 and 2, so closing 1 or 2 in it
    // throws away that stream for the whole run.
    options.before_exec = arrange;
    pid_t pid = ts::start_install(args, options);
    ts::RunResult outcome;
    // The files are read only after the child has been waited for, so they hold every byte it
    // wrote before it ended.
    outcome.status = ts::wait_for(pid);
    outcome.out = ts::read_file_or_empty(options.out);
    outcome.err = ts::read_file_or_empty(options.err);
    return outcome;
}

// Standard output on a pipe whose reading end is already closed.
void stdout_into_closed_pipe() {
    // Runs in the forked child, so a setup failure uses _exit with status 125, which no test here
    // expects from the installer, rather than running the test process's exit handlers.
    int fds[2];
    if (pipe(fds) != 0) _exit(125);
    // With the read end closed and no other reader, any later write to standard output raises
    // SIGPIPE, or fails with EPIPE when SIGPIPE is ignored.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    // The write end is closed after dup2, so descriptor 1 is the only one left that refers to it.
    close(fds[1]);
}

// Opens without O_CREAT, so path must already exist; with /dev/full every write to standard output
// fails with ENOSPC.
void stdout_on(const char *path) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) _exit(125);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

// Probes attribute support by setting and then clearing the d attribute on dir. The first chattr's
// errors are hidden, and && skips the clear when the set fails, so the result is true only when
// both succeed.
bool attributes_work_in(const std::string &dir) {
    return ts::sh("chattr +d '" + dir + "' 2>/dev/null && chattr -d '" + dir + "'") == 0;
}

// Many sources with distinct contents in one folder, and a folder for them.
struct ManyFiles {
    // The mkdir results are not checked, so a directory that already exists is accepted. File i is
    // named with at least three digits and gets size + i random bytes from seed i + 1: i = 7 with
    // the default size gives "f007" of 307 bytes, so every file differs in length as well as
    // content. With 2,000 files the names run up to "f1999", which the 16-byte buffer still holds.
    explicit ManyFiles(const ts::TempDir &temp, int count, size_t size = 300) {
        mkdir((temp / "src").c_str(), 0755);
        mkdir((temp / "dest").c_str(), 0755);
        for (int i = 0; i < count; ++i) {
            char name[16];
            snprintf(name, sizeof name, "f%03d", i);
            names.push_back(name);
            contents.push_back(ts::random_bytes(size + static_cast<size_t>(i), static_cast<unsigned>(i) + 1));
            ts::write_file(temp / "src/" + name, contents.back());
        }
    }
    // The paths are relative ("src/f000"), so the installer must run with temp as its working
    // directory, as every caller here arranges.
    std::vector<std::string> sources() const {
        std::vector<std::string> paths;
        for (const auto &n : names) paths.push_back("src/" + n);
        return paths;
    }
    std::vector<std::string> names;
    std::vector<std::string> contents;
};

// ---- closed standard descriptors

// Started with any of 0, 1 and 2 closed, no verbose line, warning or strip
// output ever lands in an installed file.
TEST(ClosedDescriptors, InstalledBytesAlwaysEqualTheSource) {
    // Enough files that a run writes many verbose lines and does many copies, each a chance for a
    // message to reach a file that reuses a closed descriptor's number.
    const int file_count = 300;
    const struct {
        const char *label;
        std::vector<std::string> options;
        bool into_directory;
        bool needs_attributes;
    } scenarios[] = {
        {"-v into a directory", {"-v"}, true, false},
        {"-v -s into a directory", {"-v", "-s"}, true, false},
        {"-v -s file to file", {"-v", "-s"}, false, false},
        {"-v -S -b into a directory", {"-v", "-S", "-b"}, true, false},
        {"chflags warnings into a directory", {"-v", "-f", "opaque"}, true, true},
    };
    for (const auto &s : scenarios) {
        // closed is a bit mask over descriptors 0, 1 and 2; starting at 1 skips the case with
        // nothing closed and 7 closes all three. For example, 5 closes 0 and 2.
        for (int closed = 1; closed < 8; ++closed) {
            SCOPED_TRACE(std::string(s.label) + ", closed:" + (closed & 1 ? " 0" : "") +
                         (closed & 2 ? " 1" : "") + (closed & 4 ? " 2" : ""));
            ts::TempDir temp, scratch;
            // Directory scenarios install all 300 files; file-to-file scenarios install one.
            ManyFiles files(temp, s.into_directory ? file_count : 1);
            std::vector<std::string> args = s.options;
            if (s.into_directory) {
                // Old targets for half of them, so backups and unlinks happen too.
                for (int i = 0; i < file_count; i += 2)
                    ts::write_file(temp / "dest/" + files.names[i], "old\n");
                for (const auto &p : files.sources()) args.push_back(p);
                args.push_back("dest");
            } else {
                ts::write_file(temp / "dest/t", "old\n");
                args.push_back(files.sources()[0]);
                args.push_back("dest/t");
            }
            // STRIPBIN=/bin/true makes each strip leave the file unchanged, so with -s too the
            // installed bytes must equal the source's exactly.
            ts::RunResult r = run_arranged(temp.path(), scratch.path(), args,
                                           [closed] {
                                               for (int fd = 0; fd < 3; ++fd)
                                                   if (closed & (1 << fd)) close(fd);
                                           },
                                           {"STRIPBIN=/bin/true"});
            // The probe comes after the run, and GTEST_SKIP ends the whole test, not just this
            // scenario.
            if (s.needs_attributes && !attributes_work_in(temp.path()))
                GTEST_SKIP() << "no file attributes here";
            EXPECT_EQ(r.status, 0);
            for (size_t i = 0; i < files.names.size(); ++i) {
                std::string target = s.into_directory ? temp / "dest/" + files.names[i] : temp / "dest/t";
                std::string now = ts::read_file(target);
                // ASSERT stops at the first wrong file; the message tells whether its bytes
                // contain "install", the sign that messages were written into it.
                ASSERT_TRUE(now == files.contents[i])
                    << target << " holds " << now.size() << " bytes, not the source's "
                    << files.contents[i].size()
                    << (now.find("install") != std::string::npos ? ", some of them messages" : "");
            }
            // Every scenario passes -v, so whenever descriptor 1 was left open the out file must
            // hold at least one line.
            if (!(closed & 2)) {
                EXPECT_NE(r.out.find("install: "), std::string::npos) << "an open stdout still gets them";
            }
            EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
        }
    }
}

// ---- a symbolic link at the target with -C

TEST(CompareAtSymbolicLink, LinkIsReplacedAndWhatItNamesIsUntouched) {
    // Changing the owner to nobody and setting a setuid mode need root.
    if (!ts::is_root()) GTEST_SKIP() << "giving files to nobody needs root";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
    const uid_t nobody_uid = nobody->pw_uid;
    const struct {
        const char *label;
        std::vector<std::string> options;
        bool into_directory;
    } cases[] = {
        {"-C file to file", {"-C"}, false},
        {"-C into a directory", {"-C"}, true},
        {"-p file to file", {"-p"}, false},
        {"-C -S file to file", {"-C", "-S"}, false},
        {"-C -s (compare after strip) file to file", {"-C", "-s"}, false},
        {"-C -s into a directory", {"-C", "-s"}, true},
        {"-C -b into a directory", {"-C", "-b"}, true},
    };
    const std::string contents = "#!/bin/sh\necho the same bytes\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        ASSERT_EQ(mkdir((temp / "dest").c_str(), 0755), 0);
        ts::write_file(temp / "prog", contents, 0644);
        ts::write_file(temp / "victim", contents, 0644);
        struct stat victim_before = ts::stat_of(temp / "victim");
        std::string link = temp / "dest/prog";
        // dest/prog is a link to victim, which holds the same bytes as the source, so a comparison
        // made through the link would find nothing to change.
        ASSERT_EQ(symlink((temp / "victim").c_str(), link.c_str()), 0);
        std::vector<std::string> args = c.options;
        // A setuid mode and a new owner: had either been applied through the link, victim's mode
        // or owner would show it.
        for (const char *a : {"-m", "4711", "-o", "nobody", "prog"}) args.push_back(a);
        args.push_back(c.into_directory ? "dest" : "dest/prog");
        // STRIPBIN=/bin/true leaves stripped bytes equal to the source, so the -C -s cases also
        // compare equal contents.
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), args, [] {}, {"STRIPBIN=/bin/true"});
        EXPECT_EQ(r.status, 0) << r.err;

        struct stat victim_after = ts::stat_of(temp / "victim");
        // Same inode, mode and owner 0, as created by root, prove victim was neither replaced nor
        // changed.
        EXPECT_EQ(victim_after.st_ino, victim_before.st_ino);
        EXPECT_EQ(victim_after.st_mode, victim_before.st_mode) << "nothing is changed through the link";
        EXPECT_EQ(victim_after.st_uid, 0u);
        EXPECT_EQ(ts::read_file(temp / "victim"), contents);

        struct stat installed;
        ASSERT_EQ(lstat(link.c_str(), &installed), 0);
        EXPECT_TRUE(S_ISREG(installed.st_mode)) << "the link itself was replaced";
        // Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky
        // bits, so 04711 must come through whole.
        EXPECT_EQ(installed.st_mode & 07777, 04711u);
        EXPECT_EQ(installed.st_uid, nobody_uid);
        EXPECT_EQ(ts::read_file(link), contents);
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }
}

// ---- a backup name that is the source

TEST(BackupNameIsTheSource, RefusedBeforeAnythingChanges) {
    // In each case the source is the backup path itself or a hard link to it, so making the backup
    // would overwrite the source. For "-B .bak", other is a hard link to prog.bak; for the
    // directory case, elsewhere/x is a hard link to dest/x.old.
    const struct {
        const char *label;
        std::vector<std::string> args;
        const char *source;  // the source as the message names it
        const char *backup;  // the backup path named in the message, holding the source's bytes
        const char *target;
    } cases[] = {
        {"-b, failing strip", {"-b", "-s", "prog.old", "prog"}, "prog.old", "prog.old", "prog"},
        {"-b -S", {"-b", "-S", "prog.old", "prog"}, "prog.old", "prog.old", "prog"},
        {"-B .bak, a linked source", {"-B", ".bak", "other", "prog"}, "other", "prog.bak", "prog"},
        {"-b into a directory", {"-b", "-s", "elsewhere/x", "dest"}, "elsewhere/x", "dest/x.old", "dest/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        mkdir((temp / "dest").c_str(), 0755);
        mkdir((temp / "elsewhere").c_str(), 0755);
        // The backup path gets the bytes that must survive; the links below then make other and
        // elsewhere/x further names of that same file, whichever path the case uses as backup.
        ts::write_file(temp / c.backup, "the only good copy\n", 0755);
        ts::write_file(temp / c.target, "the installed one\n", 0755);
        // The link results are not checked; in the cases where these names are not the source they
        // are unused.
        link((temp / c.backup).c_str(), (temp / "other").c_str());
        link((temp / c.backup).c_str(), (temp / "elsewhere/x").c_str());
        // STRIPBIN=/bin/false makes any strip fail, so the expected same-file message and status
        // show the refusal came before stripping.
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), c.args, [] {}, {"STRIPBIN=/bin/false"});
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "install: " + std::string(c.source) + " and " + c.backup + " are the same file\n");
        EXPECT_EQ(ts::read_file(temp / c.backup), "the only good copy\n");
        EXPECT_EQ(ts::read_file(temp / c.target), "the installed one\n");
        // Both the working directory and dest are checked, since the target sits in one or the
        // other depending on the case.
        EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }
}

// The other side of the refusal: an unrelated file already at the backup
// name is replaced by the backup.
TEST(BackupNameIsTheSource, UnrelatedFileAtTheBackupNameIsReplaced) {
    const struct {
        std::vector<std::string> options;
        const char *backup;
    } cases[] = {
        {{"-b"}, "prog.old"},
        {{"-b", "-S"}, "prog.old"},
        {{"-b", "-C"}, "prog.old"},
        {{"-B", ".bak"}, "prog.bak"},
    };
    for (const auto &c : cases) {
        // The label is the last option, then the first when there are two: {"-b", "-S"} gives "-S
        // -b" and {"-B", ".bak"} gives ".bak -B".
        SCOPED_TRACE(c.options.back() + (c.options.size() > 1 ? " " + c.options[0] : ""));
        ts::TempDir temp, scratch;
        ts::write_file(temp / "new", "the new one\n", 0755);
        ts::write_file(temp / "prog", "the installed one\n", 0755);
        ts::write_file(temp / c.backup, "an unrelated file\n", 0644);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"new", "prog"});
        // No -s is passed here, so no STRIPBIN is set.
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), args, [] {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::read_file(temp / "prog"), "the new one\n");
        // The unrelated file is gone; the backup name now holds the target's previous bytes.
        EXPECT_EQ(ts::read_file(temp / c.backup), "the installed one\n");
        EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
    }
}

// ---- verbose output that cannot be written

// Killed by SIGPIPE in the middle of a run, the installer still completes
// the file in progress: every target is the old file or the new one, whole.
TEST(VerboseIntoClosedPipe, NoFileIsLeftHalfDone) {
    const int file_count = 300;
    const struct {
        const char *label;
        std::vector<std::string> options;
        bool real_pipeline;  // through "| head -c0" rather than a pipe closed beforehand
    } cases[] = {
        {"-v", {"-v", "-m", "755"}, false},
        {"-v -s", {"-v", "-m", "755", "-s"}, false},
        {"-v -S", {"-v", "-m", "755", "-S"}, false},
        {"-v -b", {"-v", "-m", "755", "-b"}, false},
        {"-v | head -c0", {"-v", "-m", "755"}, true},
        {"-v -s -S | head -c0", {"-v", "-m", "755", "-s", "-S"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        ManyFiles files(temp, file_count);
        // Old targets have their own bytes and mode 0644, while new files are installed with -m
        // 755, so both content and mode tell an old file from a new one.
        for (const auto &name : files.names) ts::write_file(temp / "dest/" + name, "old " + name, 0644);
        // A strip that leaves a mark, to tell a stripped file from one that is not.
        std::string strip = ts::strip_script(scratch, "strip", "printf stripped >> \"$1\"");
        bool strips = std::find(c.options.begin(), c.options.end(), "-s") != c.options.end();
        std::vector<std::string> args = c.options;
        for (const auto &p : files.sources()) args.push_back(p);
        args.push_back("dest");
        ts::RunResult r;
        if (c.real_pipeline) {
            // bash runs "$@" (the installer and its arguments, with "bash" as $0) into head -c0,
            // which reads nothing and exits, then prints the installer's own status from
            // PIPESTATUS as the last line of its error output.
            std::vector<std::string> shell = {
                "/bin/bash", "-c", "\"$@\" | head -c0; echo ${PIPESTATUS[0]} >&2", "bash", ts::install_bin};
            shell.insert(shell.end(), args.begin(), args.end());
            ts::RunOptions options;
            options.cwd = temp.path();
            options.env_set = {"STRIPBIN=" + strip};
            ts::RunResult result = ts::run(shell, options);
            // Parses the last line of err: the search starts before its trailing newline and finds
            // the newline ending the line before. With err "141\n" there is no earlier newline,
            // rfind gives npos, and npos + 1 wraps to 0, so the whole string is parsed as 141,
            // which is 128 + SIGPIPE on Linux.
            int shown = std::stoi(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1));
            // bash shows an ending by signal N as 128 + N; the runs without a
            // shell tell the two apart.
            r.status = shown == 128 + SIGPIPE ? ts::killed_by(SIGPIPE) : shown;
            // Under a heavy load head may outlive the run, which then succeeds.
            EXPECT_TRUE(r.status == ts::killed_by(SIGPIPE) || r.status == 0) << result.err;
        } else {
            // The pipe is closed before exec, so the first verbose write ends the installer by
            // SIGPIPE.
            r = run_arranged(temp.path(), scratch.path(), args, stdout_into_closed_pipe,
                             {"STRIPBIN=" + strip});
            EXPECT_EQ(r.status, ts::killed_by(SIGPIPE)) << r.err;
            // Killed by the signal, the installer writes nothing to standard error.
            EXPECT_EQ(r.err, "");
        }
        int replaced = 0;
        for (size_t i = 0; i < files.names.size(); ++i) {
            std::string target = temp / "dest/" + files.names[i];
            std::string now = ts::read_file(target);
            // The new bytes of this file, with the strip mark added only when -s was given.
            std::string fresh = files.contents[i] + (strips ? "stripped" : "");
            if (now == fresh) {
                ++replaced;
                EXPECT_EQ(ts::stat_of(target).st_mode & 07777, 0755u) << target;
            } else {
                ASSERT_EQ(now, "old " + files.names[i])
                    << target << " is neither the old file nor the new one";
                EXPECT_EQ(ts::stat_of(target).st_mode & 07777, 0644u) << target;
            }
        }
        // Only a run that really ended by SIGPIPE must have left some file unreplaced; a pipeline
        // run that succeeded may have replaced all.
        if (r.status == ts::killed_by(SIGPIPE)) {
            EXPECT_LT(replaced, file_count) << "the run ended early";
        }
        // At least one file is always replaced, since the signal can come no sooner than the first
        // verbose line, written once the first file is in place.
        EXPECT_GT(replaced, 0);
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }
}

// A verbose line that cannot be written does not stop the run, but the run
// is not a success either.
TEST(VerboseWriteFails, EveryFileIsInstalledThenIoError) {
    const int file_count = 200;
    // Built with strerror, so the expected text matches the C library's wording for ENOSPC and
    // EPIPE.
    const std::string full = std::string("install: stdout: ") + strerror(ENOSPC) + "\n";
    const std::string broken = std::string("install: stdout: ") + strerror(EPIPE) + "\n";
    const struct {
        const char *label;
        std::vector<std::string> options;
        std::function<void()> arrange;
        std::string err;
    } cases[] = {
        {"-v >/dev/full", {"-v"}, [] { stdout_on("/dev/full"); }, full},
        {"-v -S -b >/dev/full", {"-v", "-S", "-b"}, [] { stdout_on("/dev/full"); }, full},
        {"-v into a closed pipe, SIGPIPE ignored",
         {"-v"},
         [] {
             stdout_into_closed_pipe();
             // An ignored signal stays ignored across exec, so the installer's writes fail with
             // EPIPE instead of killing it.
             signal(SIGPIPE, SIG_IGN);
         },
         broken},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        ManyFiles files(temp, file_count);
        // Every third file already has a target, so replacements and, with -b, backups happen
        // mixed among new files.
        for (int i = 0; i < file_count; i += 3) ts::write_file(temp / "dest/" + files.names[i], "old");
        std::vector<std::string> args = c.options;
        for (const auto &p : files.sources()) args.push_back(p);
        args.push_back("dest");
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), args, c.arrange);
        EXPECT_EQ(r.status, 74);
        EXPECT_EQ(r.err, c.err);
        // Every file was installed even though every verbose line failed.
        for (size_t i = 0; i < files.names.size(); ++i)
            ASSERT_TRUE(ts::read_file(temp / "dest/" + files.names[i]) == files.contents[i])
                << files.names[i];
    }

    // Directory mode too, and one short line that only the final flush writes.
    ts::TempDir temp, scratch;
    // Directory creation with -v: the failure is reported but a/b/c is still made.
    ts::RunResult r =
        run_arranged(temp.path(), scratch.path(), {"-d", "-v", "a/b/c"}, [] { stdout_on("/dev/full"); });
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, full);
    EXPECT_TRUE(S_ISDIR(ts::stat_of(temp / "a/b/c").st_mode));
    ts::write_file(temp / "one", "1");
    // A single short verbose line stays in the output buffer until the final flush, so the failure
    // shows only at exit and must still set the status.
    r = run_arranged(temp.path(), scratch.path(), {"-v", "one", "two"}, [] { stdout_on("/dev/full"); });
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, full);
    EXPECT_EQ(ts::read_file(temp / "two"), "1");
}

// ---- lock flags of an old target that stays in place

TEST(LockFlagsOnFailure, OldTargetKeepsItsLocks) {
    if (!ts::is_root()) GTEST_SKIP() << "immutable files need CAP_LINUX_IMMUTABLE";
    const struct {
        const char *label;
        std::vector<std::string> args;
        const char *target;
        const char *message;
    } cases[] = {
        {"-b, the backup name immutable",
         {"-b", "src", "t"},
         "t",
         "install: rename: t to t.old: Operation not permitted\n"},
        {"-b -S, the backup name immutable",
         {"-b", "-S", "src", "t"},
         "t",
         "install: rename: t to t.old: Operation not permitted\n"},
        {"-b into a directory",
         {"-b", "src", "dest"},
         "dest/src",
         "install: rename: dest/src to dest/src.old: Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        if (!attributes_work_in(temp.path())) GTEST_SKIP() << "no file attributes here";
        mkdir((temp / "dest").c_str(), 0755);
        ts::write_file(temp / "src", "new\n");
        std::string target = temp / c.target;
        ts::write_file(target, "old\n");
        // Both the target and the existing backup name are immutable, so renaming the target to
        // the backup name fails with EPERM.
        ts::write_file(target + ".old", "older\n");
        ASSERT_EQ(ts::sh("chattr +i '" + target + "' '" + target + ".old'"), 0);
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), c.args, [] {});
        EXPECT_EQ(r.status, 71);
        // mask_temporaries replaces temporary names in the message, so the expected text does not
        // depend on them.
        EXPECT_EQ(ts::mask_temporaries(r.err), c.message);
        // The installer must have lifted the target's lock to move it and must restore it when the
        // move fails.
        EXPECT_NE(ts::attribute_letters(target).find('i'), std::string::npos) << "the lock is back";
        EXPECT_EQ(ts::read_file(target), "old\n");
        EXPECT_EQ(ts::read_file(target + ".old"), "older\n");
        // Immutable files cannot be removed, so the locks are cleared before the temporary
        // directory is cleaned up.
        ts::sh("chattr -i '" + target + "' '" + target + ".old'");
        EXPECT_EQ(ts::temporaries(temp.path()), std::vector<std::string>{});
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }

    // A backup name too long for its buffer, found after the lock was lifted.
    ts::TempDir temp, scratch;
    if (!attributes_work_in(temp.path())) GTEST_SKIP() << "no file attributes here";
    // dir is a path of about 1010 characters, used relative to temp: the target and the other
    // paths below are joined to temp.
    std::string dir = ts::make_directory_of_length(temp.path(), 1010);
    std::string target = dir + "/target";
    ts::write_file(temp / "src", "new\n");
    ts::write_file(temp / target, "old\n");
    ASSERT_EQ(ts::sh("chattr +i '" + temp / target + "'"), 0);
    // The first round passes -b twice; the second adds -S. Both use the long suffix, so the backup
    // name is found too long only after the lock on the target was lifted.
    for (const char *safe : {"-b", "-S"}) {
        ts::RunResult r = run_arranged(temp.path(), scratch.path(),
                                       {"-b", safe, "-B", ".a-long-suffix", "src", target}, [] {});
        EXPECT_EQ(r.status, 71) << safe;
        EXPECT_EQ(r.err, "install: " + target + ": backup filename too long\n") << safe;
        EXPECT_NE(ts::attribute_letters(temp / target).find('i'), std::string::npos) << safe;
        EXPECT_EQ(ts::read_file(temp / target), "old\n") << safe;
    }
    // Cleared once after both rounds so temp can be removed.
    ts::sh("chattr -i '" + temp / target + "'");
}

// ---- flag lists only partly known to Linux

TEST(PartlyKnownFlags, LinuxFlagsAreSetAndTheRestWarned) {
    // letters must all appear in the installed file's attributes and absent must not; each list
    // has one flag Linux cannot set, so each case gets exactly one EOPNOTSUPP warning and still
    // succeeds.
    const struct {
        const char *label;
        const char *flags;
        bool needs_root;
        const char *letters;
        const char *absent;
    } cases[] = {
        {"schg,sunlnk", "schg,sunlnk", true, "i", "ad"},
        {"uappnd,uunlnk", "uappnd,uunlnk", true, "a", "id"},
        {"nodump,arch", "nodump,arch", false, "d", "ia"},
        {"opaque", "opaque", false, "", "iad"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Setting i or a needs root, so those cases are skipped one by one rather than ending the
        // test.
        if (c.needs_root && !ts::is_root()) continue;
        ts::TempDir temp, scratch;
        if (!attributes_work_in(temp.path())) GTEST_SKIP() << "no file attributes here";
        ts::write_file(temp / "src", "data\n");
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), {"-f", c.flags, "src", "t"}, [] {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("install: t: chflags: ") + strerror(EOPNOTSUPP) + "\n");
        std::string letters = ts::attribute_letters(temp / "t");
        for (const char *l = c.letters; *l; ++l) EXPECT_NE(letters.find(*l), std::string::npos) << letters;
        for (const char *l = c.absent; *l; ++l) EXPECT_EQ(letters.find(*l), std::string::npos) << letters;
        // Clears i and a so the file can be removed with temp.
        ts::sh("chattr -i -a '" + temp / "t" + "'");
    }
}

// ---- messages about paths near the limit keep their reason

TEST(LongPathMessages, TheReasonSurvives) {
    ts::TempDir temp, scratch;
    // A directory path of about 4000 characters, which with the 100-character name exceeds the
    // length a path may have.
    std::string dir = ts::make_directory_of_length(temp.path(), 4000);
    std::string name(100, 'n');
    ts::write_file(temp / name, "x");
    const std::string too_long = std::string(": ") + strerror(ENAMETOOLONG) + "\n";
    const struct {
        const char *label;
        std::vector<std::string> args;
        std::string head;
    } cases[] = {
        {"joined target too long", {name, dir}, "install: " + dir.substr(0, 1000)},
        {"target path too long", {name, dir + "/" + name}, "install: " + dir.substr(0, 1000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), c.args, [] {});
        EXPECT_EQ(r.status, 71);
        // The message must end with the ENAMETOOLONG reason, start with the first 1000 characters
        // of the directory, be one line of at most 4096 bytes and contain "...", so the path was
        // shortened in the middle and the reason kept.
        ASSERT_GE(r.err.size(), too_long.size());
        EXPECT_EQ(r.err.substr(r.err.size() - too_long.size()), too_long) << r.err.substr(r.err.size() - 80);
        EXPECT_EQ(r.err.compare(0, c.head.size(), c.head), 0);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
        EXPECT_LE(r.err.size(), 4096u);
        EXPECT_NE(r.err.find("..."), std::string::npos);
    }
}

// ---- an empty backup suffix

// In temp, a folder "dest", a source "src" holding "new\n" and the files
// given (name and contents).
void arrange_files(const ts::TempDir &temp, const std::vector<std::pair<std::string, std::string>> &files) {
    // The mkdir result is not checked; dest/ names in files need it to exist before they are
    // written.
    mkdir((temp / "dest").c_str(), 0755);
    ts::write_file(temp / "src", "new\n");
    for (const auto &[name, contents] : files) ts::write_file(temp / name, contents);
}

TEST(EmptyBackupSuffix, RefusedBeforeAnythingIsDone) {
    const std::string message = "install: -B: empty backup suffix\n";
    const struct {
        const char *label;
        std::vector<std::string> args;
    } cases[] = {
        {"-B '' file to file", {"-B", "", "src", "t"}},
        {"-B '' -S", {"-S", "-B", "", "src", "t"}},
        {"-b -B '' into a directory", {"-b", "-B", "", "src", "dest"}},
        {"-B '' with -v", {"-v", "-B", "", "src", "t"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        arrange_files(temp, {{"t", "old\n"}, {"dest/src", "old\n"}});
        // A second name for t, so any change made in place through t would also show there.
        link((temp / "t").c_str(), (temp / "t-other-name").c_str());
        // The inode is recorded so that a replacement of t, even by a file with the same bytes, is
        // caught.
        ino_t before = ts::stat_of(temp / "t").st_ino;
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), c.args, [] {});
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, message);
        // Even with -v nothing is printed, since the refusal comes before any file is handled.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ts::stat_of(temp / "t").st_ino, before);
        EXPECT_EQ(ts::read_file(temp / "t"), "old\n");
        EXPECT_EQ(ts::read_file(temp / "t-other-name"), "old\n");
        EXPECT_EQ(ts::read_file(temp / "dest/src"), "old\n");
    }
}

// ---- a target named like an option

TEST(DashNamedTarget, ReachesTheStripProgramAsAPath) {
    // A relative target that is a bare name starting with "-" reaches the strip program with "./"
    // in front, so it cannot be read as an option; a path already holding a slash, like "./-r" or
    // "dest/-x", is passed unchanged. The expected log is that one argument and a newline.
    const struct {
        const char *label;
        std::vector<std::string> args;
        const char *installed;
        const char *stripped;  // the argument the strip program got
    } cases[] = {
        {"file to file after --", {"-s", "--", "src", "-t"}, "-t", "./-t\n"},
        {"-b, old target present", {"-s", "-b", "--", "src", "-old"}, "-old", "./-old\n"},
        {"already relative", {"-s", "src", "./-r"}, "-r", "./-r\n"},
        {"into a directory", {"-s", "--", "-x", "dest"}, "dest/-x", "dest/-x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        // "-x" is the source for the directory case and "-old" the old target for the -b case;
        // arrange_files also adds src.
        arrange_files(temp, {{"-x", "new\n"}, {"-old", "old\n"}});
        // An empty body: the strip program changes nothing, and only the argument it got is
        // checked.
        std::string strip = ts::strip_script(scratch, "strip", "");
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), c.args, [] {}, {"STRIPBIN=" + strip});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::strip_log(strip), c.stripped);
        EXPECT_EQ(ts::read_file(temp / c.installed), "new\n");
    }
}

// ---- warnings among verbose lines on one pipe

TEST(WarningOrder, WarningsComeAfterTheLinesBeforeThem) {
    // With -S the files wait to go into place together: a warning, or the
    // fatal error of a source that is a folder, still comes after the lines
    // of the files before it, and those files are installed.
    const struct {
        const char *label;
        std::vector<std::string> options;
        // The folder decides the case: a directory at dest/x makes x's install a warning that the
        // run survives, while a directory as the source x is fatal under -S.
        const char *folder;  // dest/x a folder (a warning) or the source x one (fatal)
        int status;
        std::string out;
        bool b_installed;
    } cases[] = {
        {"a folder at the target",
         {"-v"},
         "dest/x",
         0,
         "install: a -> dest/a\n"
         "install: dest/x: Inappropriate file type or format\n"
         "install: b -> dest/b\n",
         true},
        {"-S, a folder at the target",
         {"-v", "-S"},
         "dest/x",
         0,
         "install: a -> dest/a\n"
         "install: dest/x: Inappropriate file type or format\n"
         "install: b -> dest/b\n",
         true},
        {"-S, a folder as source",
         {"-v", "-S"},
         "x",
         71,
         "install: a -> dest/a\n"
         "install: x: Inappropriate file type or format\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::TempDir temp, scratch;
        mkdir((temp / "dest").c_str(), 0755);
        mkdir((temp / c.folder).c_str(), 0755);
        // x is written only when it is not already the folder, so in the fatal case the source x
        // stays a directory.
        for (const char *name : {"a", "x", "b"})
            if (!ts::exists(temp / name)) ts::write_file(temp / name, name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"a", "x", "b", "dest"});
        // Both streams into one file, as with 2>&1 | cat.
        ts::RunResult r =
            run_arranged(temp.path(), scratch.path(), args, [] { dup2(STDOUT_FILENO, STDERR_FILENO); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ts::read_file_or_empty(temp / "dest/a"), "a");
        // b is installed only when the run went on past x.
        EXPECT_EQ(ts::exists(temp / "dest/b"), c.b_installed);
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }
}

// ---- few descriptors

// With a limit of 16 open files, 2,000 operands are all installed, with and
// without -S, and the verbose lines come in command-line order.
TEST(FewDescriptors, ManyFilesAreAllInstalled) {
    const int file_count = 2000;
    const std::vector<std::string> option_sets[] = {{"-v"}, {"-v", "-S", "-b"}};
    ts::TempDir temp;
    // 2,000 sources of 10 + i bytes each; even-numbered ones start with an old target.
    ManyFiles files(temp, file_count, 10);
    for (int i = 0; i < file_count; i += 2) ts::write_file(temp / "dest/" + files.names[i], "old");
    for (const auto &options : option_sets) {
        // The trace shows "-v" for the plain run and "-b" for the -S -b run.
        SCOPED_TRACE(options.back());
        ts::TempDir scratch;
        std::vector<std::string> args = options;
        for (const auto &p : files.sources()) args.push_back(p);
        args.push_back("dest");
        // Soft and hard limit both 16, so the installer cannot raise it; a failed setrlimit ends
        // the child with 125 before the exec.
        ts::RunResult r = run_arranged(temp.path(), scratch.path(), args, [] {
            struct rlimit limit = {16, 16};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
        });
        // ASSERT, since with a failed run the per-file checks below would only repeat the failure.
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected;
        for (int i = 0; i < file_count; ++i) {
            const std::string &name = files.names[i];
            // A backup line is expected only with -S -b, and only where a .old file exists after
            // the run. The first run leaves every target in place, so in the second run every file
            // gets one.
            bool backup = options.size() > 1 && ts::exists(temp / "dest/" + name + ".old");
            if (backup) expected += "install: dest/" + name + " -> dest/" + name + ".old\n";
            expected += "install: src/" + name + " -> dest/" + name + "\n";
            // Reads every target while building the expected output, so a missing or wrong file
            // stops the test before the output is compared.
            ASSERT_EQ(ts::read_file(temp / "dest/" + name), files.contents[i]) << name;
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(ts::temporaries(temp / "dest"), std::vector<std::string>{});
    }
}

}  // namespace
