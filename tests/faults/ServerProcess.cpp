/*
 * Runs the server binary as a child process whose three standard streams are pipes, plays the
 * phones that talk to it over loopback UDP, and builds the SIP texts they send. A start picks a
 * port, spawns the child and watches its standard output for the ready text. Two reader threads
 * collect both output streams into strings shared under one mutex, so waiting and reading can go
 * on while the server writes. Closing the child's standard input asks it to end; only after its
 * exit and the join of both readers is the collected text complete.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this variable; launch() passes it on so that the child
// inherits the test's environment.
extern char** environ;

namespace korvalin_test {

namespace {

using Clock = std::chrono::steady_clock;

// start() looks for exactly this text, blank line included. If the server's wording changes, every
// start fails, after 30 s when the server keeps running.
constexpr const char* READY = "Press any key to stop.\n\n";

// A port that was free a moment ago: bind port 0 and ask which one it got.
uint16_t freePort() {
    // The socket is UDP, as the port is wanted for SIP over UDP. It is closed again before
    // returning so that the server can bind the port; 0 means that no port was found.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

}  // namespace

// A server still running is killed without a grace period. Its exit also ends the readers' pipes,
// so the joins come after it; destroying a std::thread that is still joinable would terminate the
// test program.
ServerProcess::~ServerProcess() {
    if (_pid > 0) {
        kill();
    }
    if (_stdin >= 0) {
        ::close(_stdin);
    }
    if (_outReader.joinable()) {
        _outReader.join();
    }
    if (_errReader.joinable()) {
        _errReader.join();
    }
}

// Tries up to five ports. Only a lost race for the port leads to another launch: a failed spawn,
// or an end for some other reason, would just repeat itself.
bool ServerProcess::start() {
    // Another process may take the port between our probe and the server's
    // bind; the server then ends with "bind failed" and we pick again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = freePort();
        if (port == 0) {
            _error = "no free port";
            continue;
        }
        if (!launch(port)) {
            return false;
        }
        if (waitForOut(READY, std::chrono::seconds(30))) {
            _port = port;
            return true;
        }
        // Stopping first joins the readers, so err() below holds all that the server wrote,
        // including a late "bind failed".
        const Exit exit = stop(std::chrono::seconds(5));
        _error = "server did not start (status " + std::to_string(exit.status) + "): " + err();
        if (err().find("bind failed") == std::string::npos) {
            return false;
        }
    }
    return false;
}

bool ServerProcess::launch(uint16_t port) {
    // Readers of an earlier attempt must be finished before the strings are cleared and the
    // threads assigned again: assigning to a joinable std::thread terminates the program.
    if (_outReader.joinable()) {
        _outReader.join();
    }
    if (_errReader.joinable()) {
        _errReader.join();
    }
    {
        // Text left from an earlier attempt would otherwise count for this one, such as an old
        // "bind failed" in start().
        std::lock_guard<std::mutex> lock(_mutex);
        _out.clear();
        _err.clear();
    }
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held in[1] itself,
    // closing _stdin would never give it an end of file, and stop() would run into its bound.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        _error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps its streams
    // 0, 1 and 2 while the original descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    const std::string portText = std::to_string(port);
    char binary[] = KORVALIN_BINARY;
    char ipFlag[] = "-i";
    char ip[] = "127.0.0.1";
    char portFlag[] = "-p";
    std::string portArg = portText;
    char* argv[] = {binary, ipFlag, ip, portFlag, portArg.data(), nullptr};
    const int rc = ::posix_spawn(&_pid, binary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns its error number instead of setting errno. The PID is reset because its
    // value is unspecified after a failure, and a positive one would later be killed as if it were
    // ours.
    if (rc != 0) {
        _pid = -1;
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        _error = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }
    _stdin = in[1];
    // Each reader owns its descriptor and closes it in drain(). The parent's copies of the write
    // ends are already closed above, so the read ends with the last writer in the child.
    _outReader = std::thread([this, fd = out[0]] { drain(fd, _out); });
    _errReader = std::thread([this, fd = err[0]] { drain(fd, _err); });
    return true;
}

// Runs on a reader thread until end of file or a read error. The lock is taken only for the
// append, never during the blocking read, so out(), err() and waitForOut() are not held up by a
// silent server.
void ServerProcess::drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        into.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
}

// Without a running child this returns the defaults at once, so a second call is harmless. When
// the bound runs out, exited stays false and status -1, and took includes the time for the kill.
ServerProcess::Exit ServerProcess::stop(std::chrono::milliseconds bound) {
    Exit exit;
    if (_pid <= 0) {
        return exit;
    }
    const auto begin = Clock::now();
    if (_stdin >= 0) {
        ::close(_stdin);
        _stdin = -1;
    }
    // Poll for the exit; bounded by the deadline.
    while (Clock::now() - begin < bound) {
        int status = 0;
        const pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            exit.exited = WIFEXITED(status);
            // A normal exit gives its code, a death by signal the negative signal number: exit
            // code 3 becomes 3, signal 11 becomes -11 with exited false.
            exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
            // The child is reaped now and the system may reuse its PID, so it must not be
            // signalled again.
            _pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (_pid > 0) {
        kill();
        exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    }
    // The pipes close with the process; the readers end after the last byte.
    if (_outReader.joinable()) {
        _outReader.join();
    }
    if (_errReader.joinable()) {
        _errReader.join();
    }
    return exit;
}

// Callers check that _pid is positive: passing -1 to the system's kill would signal every process
// the test may signal. The blocking waitpid reaps the child so that no zombie stays.
void ServerProcess::kill() {
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
}

std::string ServerProcess::out() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _out;
}

std::string ServerProcess::err() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _err;
}

// Polls every 5 ms until the text is there, the server has ended or the time is up. The final look
// also makes a timeout of zero test once.
bool ServerProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout, int times) const {
    const auto found = [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        int count = 0;
        // Matches do not overlap, since each search resumes behind the last match: "aa" is found
        // twice in "aaaa".
        for (size_t at = _out.find(text); at != std::string::npos && count < times;
             at = _out.find(text, at + text.size())) {
            ++count;
        }
        return count >= times;
    };
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (found()) {
            return true;
        }
        // A server that has ended writes nothing more: one last look below.
        siginfo_t info{};
        // WNOWAIT leaves the exit status for stop() to collect. With WNOHANG the call also returns
        // 0 while the child runs, so the zeroed si_pid tells the two cases apart.
        if (_pid > 0 && ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == _pid) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return found();
}

// Binding port 0 lets the system choose the phone's port, which getsockname then reads back.
// port() stays 0 if any of these steps fails.
Phone::Phone(uint16_t serverPort) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        _port = ntohs(a.sin_port);
    }
    _server.sin_family = AF_INET;
    _server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _server.sin_port = htons(serverPort);
}

Phone::~Phone() { close(); }

void Phone::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

// True only when the whole text went out as one datagram; after close() it returns false.
bool Phone::send(const std::string& text) const {
    const ssize_t n = ::sendto(_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&_server),
                               sizeof(_server));
    return n == static_cast<ssize_t>(text.size());
}

// The deadline is fixed once, so retries after a signal or a refused port do not lengthen the
// wait. An empty datagram yields an empty string, which differs from the nullopt of a timeout or
// error.
std::optional<std::string> Phone::receive(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return std::nullopt;
        }
        pollfd p{_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<size_t>(n));
    }
}

std::string registerText(const std::string& number, uint16_t port, const std::string& contactParams) {
    const std::string p = std::to_string(port);
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKreg" + number + "\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=r" + number + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: reg" + number + "@127.0.0.1\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">" + contactParams + "\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// Call-ID and From tag stay the same for a number while the branch follows cseq, so a higher cseq
// makes a new request under the same Call-ID.
std::string subscribeText(const std::string& number, uint16_t port, int cseq) {
    const std::string p = std::to_string(port);
    return "SUBSCRIBE sip:" + number + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKsub" + std::to_string(cseq) + "\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=s" + number + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: sub" + number + "@127.0.0.1\r\n"
           "CSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">\r\n"
           "Event: message-summary\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string inviteText(const std::string& caller, const std::string& callee, uint16_t port,
                       const std::string& callID) {
    const std::string p = std::to_string(port);
    // Content-Length is taken from this text, 88 bytes as it stands, so the body can be edited
    // without adjusting a number.
    const std::string body =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 40000 RTP/AVP 0\r\n";
    return "INVITE sip:" + callee + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKinv\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:" + caller + "@127.0.0.1:" + p + ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "\r\n" + body;
}

// The branch and the From tag repeat those of inviteText(), which ties the response to that
// INVITE. The To tag "e" plus callee is new here, and port is the callee's. cseq is the full
// value, such as "1 INVITE".
std::string responseText(const std::string& status, const std::string& caller, const std::string& callee,
                         uint16_t port, const std::string& callID, const std::string& cseq) {
    const std::string p = std::to_string(port);
    return status + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKinv\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>;tag=e" + callee + "\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: " + cseq + "\r\n"
           "Contact: <sip:" + callee + "@127.0.0.1:" + p + ">\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// Both tags match responseText(), which places the request in the answered call. The method also
// forms the branch and the CSeq: BYE with cseq 2 gives z9hG4bKBYE and "2 BYE".
std::string requestText(const std::string& method, const std::string& caller, const std::string& callee,
                        uint16_t port, const std::string& callID, int cseq) {
    const std::string p = std::to_string(port);
    return method + " sip:" + callee + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" + method + "\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>;tag=e" + callee + "\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

}  // namespace korvalin_test
