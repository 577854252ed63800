// Runs one command line as a program, never through a shell, and waits for it to end.
// Built on the thread that wants the command run; the constructor returns when it has ended.
//
// The line: a leading "@ " is dropped; the rest is split at blanks, a double-quoted part
// keeping its blanks (the quotes are removed); the first word is the program (a path, or a
// name looked up in PATH). Shell syntax such as $(...), `...`, ; or | is passed on as plain
// argument text.
#pragma once
#include <string>
#include <vector>

namespace Gondal {

class Win32SystemCommand {
public:
    explicit Win32SystemCommand(const std::string& commandLine);

    // The program's exit status; 128 + signal number when a signal ended it; -1 when it could
    // not be started.
    int getExitCode() const { return exitCode_; }
    bool wasStarted() const { return started_; }
    const std::vector<std::string>& getArguments() const { return arguments_; }

    // The argument vector the line gives (as described above).
    static std::vector<std::string> splitCommandLine(const std::string& commandLine);

private:
    std::vector<std::string> arguments_;
    bool started_ = false;
    int exitCode_ = -1;
};

}  // namespace Gondal
