// Starts a helper program of loadgen's runs (refgen, SIPp) with its output
// to a file, and waits for its end with a bound; see Child.h.

#include "Child.h"

#include "Proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace loadgen {

pid_t startChild(const std::vector<std::string>& argv, const std::string& output, const std::string& dir) {
    // Everything the child needs is made before the fork: only system calls
    // run between the fork and the exec.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || devnull < 0 || pointers.size() < 2) {
        if (log >= 0) ::close(log);
        if (devnull >= 0) ::close(devnull);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::dup2(devnull, STDIN_FILENO);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(devnull);
    return pid;
}

int waitChild(pid_t pid, double seconds) {
    int status = 0;
    const auto begin = Clock::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (secondsSince(begin) > seconds) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace loadgen
