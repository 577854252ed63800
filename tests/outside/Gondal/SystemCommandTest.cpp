/*
 * Checks that a command line is cut into words and run as a program with exactly those words as
 * arguments, with no shell reading them. Constructing the command object is what runs it, so the
 * tests prepare folders, scripts and working directory first. The scripts leave their evidence in
 * a file, which is read back once the constructor has returned.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Gondal/Win32SystemCommand.h"
#include "TempDir.h"

namespace {

// A script that writes each argument on its own line to out, then exits with code.
std::string makeScript(const std::string& path, const std::string& out, int code) {
    // The redirection covers the whole loop, so out is created even without arguments. The path of
    // out stands in single quotes and must not contain one itself.
    TempDir::write(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\nexit " +
                             std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(Win32SystemCommand, SplitsAtBlanksKeepingQuotedParts) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"@ \"/tmp/t dir/inst.sh\" /SP /VERYSILENT /NORESTART", {"/tmp/t dir/inst.sh", "/SP", "/VERYSILENT", "/NORESTART"}},
        {"prog  a\tb ", {"prog", "a", "b"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"@prog", {"@prog"}},  // only "@ " with its blank is dropped
        {"", {}},
        {"prog $(touch x) `id`;ls|cat", {"prog", "$(touch", "x)", "`id`;ls|cat"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Gondal::Win32SystemCommand::splitCommandLine(c.line), c.words) << c.line;
}

TEST(Win32SystemCommand, RunsTheProgramWithItsArgumentsAndWaits) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "t dir").c_str(), 0755), 0);
    std::string out = dir / "args.txt";
    std::string script = makeScript(dir / "t dir/inst.sh", out, 3);
    Gondal::Win32SystemCommand command("@ \"" + script + "\" /SP /VERYSILENT /NORESTART");
    EXPECT_TRUE(command.wasStarted());
    EXPECT_EQ(command.getExitCode(), 3);
    // Read without polling: the file is complete only because the constructor waited for the
    // script to exit.
    EXPECT_EQ(TempDir::read(out), "/SP\n/VERYSILENT\n/NORESTART\n");
}

TEST(Win32SystemCommand, ShellSyntaxInThePathRunsNothingElse) {
    TempDir dir;
    std::string folder = dir / "a $(touch pwned) b;touch pwned2";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string out = dir / "args.txt";
    std::string script = makeScript(folder + "/inst.sh", out, 0);

    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // where an injected "touch" would write
    // Quotes keep "$(touch pwned3)" one argument, while the bare backtick text splits at its blank
    // into two, giving three lines in out.
    Gondal::Win32SystemCommand command("@ \"" + script + "\" \"$(touch pwned3)\" `touch pwned4`");
    ASSERT_EQ(::chdir(previous), 0);

    EXPECT_EQ(command.getExitCode(), 0);
    EXPECT_EQ(TempDir::read(out), "$(touch pwned3)\n`touch\npwned4`\n");
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

TEST(Win32SystemCommand, TheProgramInheritsNoDescriptorBeyondTheStandardThree) {
    TempDir dir;
    int file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0644);
    // F_DUPFD returns the lowest free descriptor from 200 up, or -1 if the open failed, which the
    // assertion below catches.
    int held = ::fcntl(file, F_DUPFD, 200);  // not close-on-exec, far from the shell's own
    ::close(file);
    ASSERT_GE(held, 200);
    std::string out = dir / "fds.txt";
    // $$ is the script's own process, so ls lists the descriptors the script inherited, not those
    // of ls.
    TempDir::write(dir / "fds.sh", "#!/bin/sh\nls /proc/$$/fd > '" + out + "'\n");
    ::chmod((dir / "fds.sh").c_str(), 0755);
    Gondal::Win32SystemCommand command(dir / "fds.sh");
    ::close(held);
    EXPECT_EQ(command.getExitCode(), 0);
    std::string listed = TempDir::read(out);
    // The newlines on both sides match a whole line, so 200 is not found inside 1200.
    EXPECT_EQ(listed.find("\n" + std::to_string(held) + "\n"), std::string::npos) << listed;
}

TEST(Win32SystemCommand, AMissingProgramIsReportedNotRun) {
    Gondal::Win32SystemCommand command("/nonexistent/program --x");
    EXPECT_FALSE(command.wasStarted());
    // A program's exit status lies in 0 to 255, so -1 cannot be mistaken for one.
    EXPECT_EQ(command.getExitCode(), -1);
}
