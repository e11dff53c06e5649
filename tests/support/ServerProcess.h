#pragma once

// Runs the built server binary as a child process. Its standard input, output
// and error are pipes: the test reads the console lines as they come, closes
// standard input to stop the server (the server ends its wait on the end of
// input) and waits for the exit with a bounded timeout. A child that overruns
// is killed by its own PID; nothing else is ever signalled.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalin_test {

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
    // As above, but with the terminal at `terminal` (a pseudo-terminal's
    // device) as standard input, in a session of its own whose controlling
    // terminal it is, as a program started from a shell. closeStdin() then
    // does nothing; a child that still runs at destruction gets SIGTERM.
    ServerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& terminal);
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

    // Makes the pipe of the child's standard output hold `bytes` (rounded up
    // by the kernel), for a reader that takes the output in intervals while
    // the child writes fast; false when the kernel refuses.
    bool setOutputPipeSize(int bytes);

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

    void spawn(const std::string& binary, const std::vector<std::string>& args, const std::string* terminal);

    pid_t _pid = -1;
    bool _reaped = false;
    bool _onTerminal = false;
    int _stdin = -1;
    int _stdout = -1;
    int _stderr = -1;
    bool _stdoutEnded = false;
    std::string _outBuffer;
    // Standard error read before wait().
    std::string _errBuffer;
};

// The start lines that the server writes once it listens, and its last two.
inline const std::string STARTED_LINE = "Server has been started. Listening ...";
inline const std::string PRESS_KEY_LINE = "Press any key to stop.";
inline const std::string SHUTTING_DOWN_LINE = "Shutting down ...";
inline const std::string DONE_LINE = "Done!";

// The receive buffer the server asks for, and the start of the line it writes
// first when the system grants less.
constexpr int RECEIVE_BUFFER_ASKED = 8 * 1024 * 1024;
inline const std::string RECEIVE_BUFFER_LINE_START = "Receive buffer: ";

// The line that a server asking for RECEIVE_BUFFER_ASKED writes first on this
// machine: none when net.core.rmem_max grants all of it, otherwise the one that
// names what it grants.
std::vector<std::string> receiveBufferLines();

// The start lines of a server on the console; a service (--service) writes
// only the first.
inline const std::vector<std::string> CONSOLE_START_LINES = {STARTED_LINE, PRESS_KEY_LINE, ""};

// The command line for a server on 127.0.0.1 and the given port.
using ServerArgs = std::function<std::vector<std::string>(uint16_t port)>;
// "-i 127.0.0.1 -p <port>"
std::vector<std::string> shortOptions(uint16_t port);

// The server's own refusal of a port in use: status 1 and "bind failed: Address
// already in use (...)".
bool isBindFailure(const ServerProcess::Exit& exit);

// What became of one try to start a server on a port.
enum class StartTry { Started, PortTaken, Failed };

// Picks a free port on `ip` and hands it to `start`. Another process may take
// the port between the pick and the server's bind: when `start` says so
// (PortTaken), a new port is picked, `attempts` times in all. The port the
// server started on; 0 when it did not start.
uint16_t startOnFreePort(const std::function<StartTry(uint16_t port)>& start, int attempts = 5,
                         const char* ip = "127.0.0.1");

struct LaunchedServer {
    std::unique_ptr<ServerProcess> process;  // empty when it did not start
    uint16_t port = 0;
    std::string error;                       // why it did not start
    std::string receiveBufferLine;           // the line about a smaller buffer, if it wrote one
};

// Starts `binary` on a free port of 127.0.0.1 (startOnFreePort) and reads its
// start lines, which must be `startLines`, after the line about a smaller
// receive buffer when it writes one (an older build writes none); the next
// nextLine() returns what follows them, and Exit::out holds only that too.
LaunchedServer launchServer(const std::string& binary, const ServerArgs& args = shortOptions,
                            const std::vector<std::string>& startLines = CONSOLE_START_LINES,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace korvalin_test
