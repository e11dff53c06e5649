/*
 * Runs a server binary as a child process, collects its output through pipes and ends it again.
 * Text read from stdout gathers in one buffer that nextLine, waitForOut, takeOut and wait all draw
 * on, so what one of them removes the others no longer see. Errors gather apart and come out with
 * the Exit that wait returns. launchServer builds on this: it tries free ports until a server has
 * bound one and printed the expected start lines.
 */
#include "ServerProcess.h"

#include "Sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace korvalin_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sets the caller's variable to -1, so closing again does nothing and poll skips the entry.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::vector<std::string> ServerProcess::Exit::lines() const {
    std::vector<std::string> result;
    size_t start = 0;
    // A last line without its newline counts too, but a final newline adds no empty line: "a\nb"
    // and "a\nb\n" both give two lines, "a\n\nb" gives three.
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(out.substr(start));
            break;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args) {
    spawn(binary, args, nullptr);
}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& terminal)
    : _onTerminal(true) {
    spawn(binary, args, &terminal);
}

void ServerProcess::spawn(const std::string& binary, const std::vector<std::string>& args,
                          const std::string* terminal) {
    int in[2];
    int out[2];
    int err[2];
    // Without close-on-exec the child would inherit the write end of its own stdin and not see the
    // end of input when this side closes it.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Both pairs made so far are closed before the throw, as no member holds them yet.
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        throw std::runtime_error("pipe failed");
    }

    // The child gets the pipe ends as its 0, 1 and 2; dup2 clears close-on-exec
    // on those, every other pipe end closes at exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // On a terminal: the new session is made before the file actions run, so
    // opening the terminal makes it the session's controlling terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (terminal != nullptr) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal->c_str(), O_RDWR, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(binary);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into these strings, so argvStrings must be complete before this loop and stay
    // unchanged until the spawn.
    for (auto& s : argvStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    // posix_spawn returns the error number instead of setting errno, which is why strerror gets rc
    // below.
    const int rc = ::posix_spawn(&_pid, binary.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends have just been closed on this side. A write end left open here would keep
    // stdout and stderr from ever reporting their end.
    _stdin = in[1];
    // The child reads from the terminal, so this pipe leads nowhere; with _stdin at -1 a later
    // closeStdin has no effect.
    if (terminal != nullptr) {
        closeFd(_stdin);
    }
    _stdout = out[0];
    _stderr = err[0];
    if (rc != 0) {
        // There is no child to wait for. A constructor that throws runs no destructor, so the pipe
        // ends are closed here.
        _reaped = true;
        closeFd(_stdin);
        closeFd(_stdout);
        closeFd(_stderr);
        throw std::runtime_error(std::string("cannot start ") + binary + ": " + std::strerror(rc));
    }
}

ServerProcess::~ServerProcess() {
    // On a terminal there is no stdin pipe whose closing could ask the server to end, so a signal
    // does. In both cases stop then waits and kills the child if 10 seconds pass.
    if (!_reaped && _onTerminal) {
        ::kill(_pid, SIGTERM);
    }
    if (!_reaped) {
        stop(std::chrono::seconds(10));
    }
    closeFd(_stdin);
    closeFd(_stdout);
    closeFd(_stderr);
}

bool ServerProcess::drainOnce(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // True means that reading may go on, even when this call got nothing because of an
    // interruption. False means the end of the pipe or a real error.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void ServerProcess::drainToEnd(int fd, std::string& into, Clock::time_point deadline) {
    if (fd < 0) {
        return;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready <= 0 || !drainOnce(fd, into)) {
            return;
        }
    }
}

std::optional<std::string> ServerProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before anything is read, so lines that came in one read are
        // handed out one by one, also after stdout has ended. From "ab\ncd" the call returns "ab"
        // and leaves "cd", which is not returned until its newline arrives.
        const size_t end = _outBuffer.find('\n');
        if (end != std::string::npos) {
            std::string line = _outBuffer.substr(0, end);
            _outBuffer.erase(0, end + 1);
            return line;
        }
        if (_stdoutEnded || _stdout < 0) {
            return std::nullopt;
        }
        pollfd p{_stdout, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        if (!drainOnce(_stdout, _outBuffer)) {
            _stdoutEnded = true;
        }
    }
}

bool ServerProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout, int times) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int count = 0;
        // Counts from the start of the buffer without taking anything out, so text that arrived
        // before the call counts and a repeated call finds it again. Matches do not overlap: "aa"
        // is found twice in "aaaa".
        for (size_t at = _outBuffer.find(text); at != std::string::npos && count < times;
             at = _outBuffer.find(text, at + text.size())) {
            ++count;
        }
        if (count >= times) {
            return true;
        }
        if (_stdoutEnded || _stdout < 0) {
            return false;
        }
        const int left = remainingMs(deadline);
        if (left == 0) {
            return false;
        }
        // A closed stream has -1 here, which poll ignores. Reading stderr along with stdout keeps
        // the child from blocking on a full error pipe.
        pollfd p[2] = {{_stdout, POLLIN, 0}, {_stderr, POLLIN, 0}};
        const int ready = ::poll(p, 2, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if ((p[0].revents & (POLLIN | POLLHUP)) != 0 && !drainOnce(_stdout, _outBuffer)) {
            _stdoutEnded = true;
            // A pipe that has hung up is reported ready on each poll, so leaving it open would
            // turn this loop into a busy one.
            closeFd(_stdout);
        }
        if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !drainOnce(_stderr, _errBuffer)) {
            closeFd(_stderr);
        }
    }
}

std::string ServerProcess::takeOut() {
    // At most this many reads a call, so that a server that writes without
    // pause cannot hold the test here.
    constexpr int MAX_READS = 1024;
    for (int i = 0; i < MAX_READS && _stdout >= 0 && !_stdoutEnded; ++i) {
        pollfd p{_stdout, POLLIN, 0};
        // A timeout of 0 takes only what is there already and does not wait for more.
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        if (!drainOnce(_stdout, _outBuffer)) {
            _stdoutEnded = true;
        }
    }
    // The error text is kept in _errBuffer for wait to hand out; only stdout is returned here.
    for (int i = 0; i < MAX_READS && _stderr >= 0; ++i) {
        pollfd p{_stderr, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        if (!drainOnce(_stderr, _errBuffer)) {
            closeFd(_stderr);
        }
    }
    std::string out;
    out.swap(_outBuffer);
    return out;
}

void ServerProcess::closeStdin() { closeFd(_stdin); }

bool ServerProcess::setOutputPipeSize(int bytes) {
    // The kernel may round the size up, so true means a pipe of at least this many bytes.
    return _stdout >= 0 && ::fcntl(_stdout, F_SETPIPE_SZ, bytes) >= 0;
}

ServerProcess::Exit ServerProcess::wait(std::chrono::milliseconds timeout) {
    Exit exit;
    // The child has been collected already and its pid may belong to another process by now, so
    // neither waitpid nor kill may run again.
    if (_reaped) {
        exit.out = std::move(_outBuffer);
        return exit;
    }
    const auto deadline = Clock::now() + timeout;
    std::string err = std::move(_errBuffer);
    // A moved-from string has no specified content, so it is emptied explicitly.
    _errBuffer.clear();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            break;
        }
        if (Clock::now() >= deadline) {
            // SIGKILL cannot be caught, so the blocking waitpid that follows ends soon; it is also
            // needed to collect the child.
            exit.overran = true;
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            break;
        }
        // Keep the pipes empty while waiting so that the child never blocks on
        // a full one; the poll also paces this loop.
        pollfd p[2] = {{_stdout, POLLIN, 0}, {_stderr, POLLIN, 0}};
        if (::poll(p, 2, 10) > 0) {
            if ((p[0].revents & (POLLIN | POLLHUP)) != 0 && !_stdoutEnded &&
                !drainOnce(_stdout, _outBuffer)) {
                _stdoutEnded = true;
                closeFd(_stdout);
            }
            if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !drainOnce(_stderr, err)) {
                closeFd(_stderr);
            }
        }
    }
    _reaped = true;
    if (WIFEXITED(status)) {
        exit.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The convention of shells: a child ended by SIGKILL (9) gives 137, apart from the usual
        // exit codes.
        exit.status = 128 + WTERMSIG(status);
    }

    // The child has ended: its ends of the pipes are closed, so this reads up
    // to the end at once.
    const auto drainDeadline = Clock::now() + std::chrono::seconds(5);
    // The child may have written after the last poll of the loop. The deadline covers a process of
    // its own that still holds the pipe open.
    if (!_stdoutEnded) {
        drainToEnd(_stdout, _outBuffer, drainDeadline);
        _stdoutEnded = true;
    }
    drainToEnd(_stderr, err, drainDeadline);
    exit.out = std::move(_outBuffer);
    _outBuffer.clear();
    exit.err = std::move(err);
    closeFd(_stdin);
    closeFd(_stdout);
    closeFd(_stderr);
    return exit;
}

ServerProcess::Exit ServerProcess::stop(std::chrono::milliseconds timeout) {
    // The end of its input is the request to stop, so it has to come before the wait.
    closeStdin();
    return wait(timeout);
}

std::vector<std::string> shortOptions(uint16_t port) {
    return {"-i", "127.0.0.1", "-p", std::to_string(port)};
}

bool isBindFailure(const ServerProcess::Exit& exit) {
    // rfind with position 0 looks at the start only, which makes this a prefix test.
    return exit.status == 1 && exit.err.rfind("bind failed: Address already in use (", 0) == 0;
}

uint16_t startOnFreePort(const std::function<StartTry(uint16_t port)>& start, int attempts, const char* ip) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The port is free only at this moment; another process may bind it before the server
        // does. PortTaken therefore leads to another pick, while a failure of any other kind ends
        // the search with 0.
        const uint16_t port = pickFreeUdpPort(ip);
        if (port == 0) {
            return 0;
        }
        switch (start(port)) {
            case StartTry::Started: return port;
            case StartTry::PortTaken: continue;
            case StartTry::Failed: return 0;
        }
    }
    return 0;
}

std::vector<std::string> receiveBufferLines() {
    const int cap = receiveBufferCap();
    // No line is expected when the system allows the full size.
    if (cap >= RECEIVE_BUFFER_ASKED) {
        return {};
    }
    return {RECEIVE_BUFFER_LINE_START + std::to_string(cap) + " bytes, less than the " +
            std::to_string(RECEIVE_BUFFER_ASKED) +
            " asked for (net.core.rmem_max limits it): a burst of datagrams beyond it is dropped"};
}

LaunchedServer launchServer(const std::string& binary, const ServerArgs& args,
                            const std::vector<std::string>& startLines, std::chrono::milliseconds timeout) {
    LaunchedServer launched;
    launched.port = startOnFreePort([&](uint16_t port) {
        // Ends the server of the attempt before, if there was one, ahead of the next start.
        launched.process.reset();
        try {
            launched.process = std::make_unique<ServerProcess>(binary, args(port));
        } catch (const std::runtime_error& e) {
            launched.error = e.what();
            return StartTry::Failed;
        }
        const auto first = launched.process->nextLine(timeout);
        if (!first) {
            // No first line: wait collects the status and both outputs, killing a server that
            // hangs, so that a taken port can be told from other failures.
            const auto exit = launched.process->wait(timeout);
            launched.error = "did not start on port " + std::to_string(port) + ": status " +
                             std::to_string(exit.status) + ", stdout \"" + exit.out + "\", stderr \"" +
                             exit.err + "\"";
            return isBindFailure(exit) ? StartTry::PortTaken : StartTry::Failed;
        }
        std::vector<std::string> lines = {*first};
        // This line depends on the machine's limits, so it is kept apart and the line after it
        // takes its place in the comparison.
        if (first->compare(0, RECEIVE_BUFFER_LINE_START.size(), RECEIVE_BUFFER_LINE_START) == 0) {
            launched.receiveBufferLine = *first;
            lines = {launched.process->nextLine(timeout).value_or("<no line>")};
        }
        // A line that does not come within its own timeout is replaced by a marker, which makes
        // the comparison fail and shows up in the error. lines already has one entry, so
        // startLines must not be empty.
        while (lines.size() < startLines.size()) {
            lines.push_back(launched.process->nextLine(timeout).value_or("<no line>"));
        }
        if (lines != startLines) {
            launched.error = "unexpected start lines:";
            for (const std::string& line : lines) {
                launched.error += " \"" + line + "\"";
            }
            return StartTry::Failed;
        }
        return StartTry::Started;
    });
    if (launched.port == 0) {
        launched.process.reset();
        // The error is still empty only if no attempt got as far as a server; otherwise the text
        // of the last failure stands.
        if (launched.error.empty()) {
            launched.error = "no free port on 127.0.0.1";
        }
    } else {
        // An earlier attempt on a taken port may have left its text here.
        launched.error.clear();
    }
    return launched;
}

}  // namespace korvalin_test
