#pragma once

// Runs the built server binary as a child process. Its standard input, output
// and error are pipes: the test reads the console lines as they come, closes
// standard input to stop the server (the server ends its wait on the end of
// input) and waits for the exit with a bounded timeout. A child that overruns
// is killed by its own PID; nothing else is ever signalled.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvalin_e2e {

class ServerProcess {
public:
    struct Exit {
        // Exit status when the child exited on its own; 128 + signal when a
        // signal ended it.
        int status = -1;
        // True when the child did not end within the timeout and was killed.
        bool overran = false;
        // Standard output that the test had not read line by line yet.
        std::string out;
        // Everything the child wrote to standard error.
        std::string err;
        // `out` cut into lines, without their "\n".
        std::vector<std::string> lines() const;
    };

    // Starts `binary` with `args` (argv[1] onwards). Throws std::runtime_error
    // when the child cannot be started.
    ServerProcess(const std::string& binary, const std::vector<std::string>& args);
    // A child that still runs is stopped as by stop(), and killed if it overruns.
    ~ServerProcess();

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The next complete line of standard output, without its "\n"; nothing when
    // no line arrives within the timeout or the output has ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

    // Waits until the standard output that has not been read line by line
    // contains `text` at least `times` times; false when it does not within
    // the timeout or the output ends first. Standard error is read meanwhile
    // too, so that a chatty child never blocks on a full pipe.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout, int times = 1);

    // Hands over all standard output not read yet, with what the pipe holds
    // right now; never waits. For a server that writes more than a pipe
    // holds while the test is busy sending.
    std::string takeOut();

    // Closes the child's standard input: the server sees the end of input.
    void closeStdin();

    // Waits for the child to end, without touching standard input. Kills the
    // child by PID when it overruns the timeout. Call at most once.
    Exit wait(std::chrono::milliseconds timeout);

    // closeStdin() and wait().
    Exit stop(std::chrono::milliseconds timeout);

    pid_t pid() const { return _pid; }

private:
    // Reads what the pipe holds into `into`; false at the end of the output.
    static bool drainOnce(int fd, std::string& into);
    // Reads the rest of a pipe whose writer has ended.
    static void drainToEnd(int fd, std::string& into, std::chrono::steady_clock::time_point deadline);

    pid_t _pid = -1;
    bool _reaped = false;
    int _stdin = -1;
    int _stdout = -1;
    int _stderr = -1;
    bool _stdoutEnded = false;
    std::string _outBuffer;
    // Standard error read before wait().
    std::string _errBuffer;
};

}  // namespace korvalin_e2e
