/*
 * Runs a command line as a child process and blocks until it ends. The constructor does it all:
 * splitCommandLine cuts the text into arguments_, posix_spawnp finds the program on PATH without a
 * shell, and waitpid supplies exitCode_. An empty line or a failed start is logged, not thrown,
 * and returns before started_ is set.
 */
#include "Gondal/Win32SystemCommand.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "Pexo/Logger.h"

extern char** environ;

namespace Gondal {

// Quotes only group: a "b c"d gives the words a and b cd. Backslashes stay literal, and an
// unclosed quote runs to the end of the text.
std::vector<std::string> Win32SystemCommand::splitCommandLine(const std::string& commandLine) {
    std::string line = commandLine;
    if (line.compare(0, 2, "@ ") == 0) line.erase(0, 2);
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;  // "" is an empty argument
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

Win32SystemCommand::Win32SystemCommand(const std::string& commandLine)
    : arguments_(splitCommandLine(commandLine)) {
    const char* const TAG = "Gondal::Win32SystemCommand::Win32SystemCommand";
    if (arguments_.empty()) {
        Pexo::Logger::instance().log(6, TAG, "Empty command line");
        return;
    }
    std::vector<char*> argv;
    // argv points into the strings of arguments_, so they must stay unchanged until the spawn
    // returns.
    for (std::string& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The program gets standard input, output and error only: an installer must not keep the
    // service's listening sockets or files open after the service has stopped.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number rather than reporting it through errno.
    if (rc != 0) {
        Pexo::Logger::instance().log(6, TAG, "Can't start " + arguments_[0] + ": " + std::strerror(rc));
        return;
    }
    started_ = true;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Death by signal maps to 128 plus its number, as in shells: SIGKILL (9) gives 137.
    if (waited < 0) exitCode_ = -1;
    else if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exitCode_ = 128 + WTERMSIG(status);
}

}  // namespace Gondal
