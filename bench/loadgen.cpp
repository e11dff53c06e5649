// Load generator for KorvalinVoIP, measured against a bare UDP reflector in
// the same run. It starts each program itself (-i 127.0.0.1 -p <free port>),
// waits for its first line, drives it over loopback, reads its CPU time and
// resident memory from /proc, and stops it by closing its standard input.
//
// Runs, each on a fresh process of each program:
//   flood          one number re-registering from a fixed local port with a
//                  window of requests in flight: replies/s, latency p50/p99,
//                  lost and wrong replies, CPU per 1000 requests; then, with
//                  --refgen, the same flood by bench/refgen (plain C,
//                  sendto/recvfrom) on the same process, as a yardstick
//   registrations  distinct numbers, each registered once: RSS growth per
//                  registration
//   calls          pairs of phones register, then complete calls (INVITE with
//                  SDP, 100, 180, 200 with SDP, ACK, BYE, 200) with a bound on
//                  open calls: calls/s, failed calls, CPU per call
//   sessions       K calls answered and held open: RSS growth per session
//   sipp           with --sipp, the server only: SIPp calls at a fixed rate
//                  (200 calls/s), where the server is not saturated
//
// The generator must never be the limit of a saturated run: it sends and
// receives in batches (sendmmsg, recvmmsg), never waits on a socket, and
// paces itself by short sleeps so that the program under test always has
// datagrams queued. Each run reports the generator's own CPU and how often
// the program under test went to sleep.
//
// With --baseline, an earlier build of the server runs in the same rounds, so
// that before and after are compared under the same load of the machine.
//
// Every loop is bounded in count and in time; all traffic goes to 127.0.0.1.
// Standard library and POSIX, and the SIP texts, free ports and start-up
// retry of the test support library (tests/support).

#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Options

struct Options {
    std::string server;
    std::string reflector;
    std::string batchReflector;  // the reflector that works in batches of datagrams
    std::string baseline;        // an earlier build of the server, measured in the same run
    std::string refgen;          // the C yardstick, run after each flood
    int refgenWindow = 64;
    std::string sipp;            // SIPp, for calls at a fixed rate
    std::string sippScenarios = "tests/interop/sipp";
    long sippCalls = 3000;
    int sippRate = 200;
    int targetCpu = -1;          // pin the program under test to this CPU (-1: let the kernel choose)
    int generatorCpu = -1;       // and loadgen (with refgen, which it forks) to this one
    std::string logDir;          // the programs' output to files there instead of pipes
    std::string ip = "127.0.0.1";
    std::string only;            // run only this scenario (flood, registrations, calls, sessions)
    std::string valuesFile;      // key=value results
    std::string tableFile;       // the printed table
    int rounds = 3;              // flood and calls: median over this many runs per program
    long floodCount = 300000;
    int floodWindow = 64;
    long registrations = 100000;
    int regWindow = 64;
    long calls = 50000;
    int maxOpen = 800;
    int pairs = 2;
    int callWindow = 64;
    long sessions = 20000;
    long idleCount = 1000;       // REGISTERs one at a time on an idle program
    double maxSeconds = 30.0;    // bound of one measured phase
};

void usage() {
    std::cout
        << "usage: loadgen --server PATH --reflector PATH [--baseline PATH] [options]\n"
           "  --baseline PATH      an earlier build of the server, measured in the same run\n"
           "  --batch-reflector PATH  the reflector that answers in batches (recvmmsg/sendmmsg)\n"
"  --refgen PATH        bench/refgen: after each flood, the same flood by this plain C generator\n"
           "  --refgen-window N    its requests in flight (default 64)\n"
"  --sipp PATH          SIPp: also calls at a fixed rate, server only (scenario sipp)\n"
           "  --sipp-scenarios DIR its answered-call scenarios (default tests/interop/sipp)\n"
           "  --sipp-calls N       calls per SIPp run (default 3000)\n"
           "  --sipp-rate N        calls per second (default 200)\n"
           "  --log-dir DIR        the programs' standard output to files in DIR (default: a pipe)\n"
           "  --only NAME          flood | idle | registrations | calls | sessions | sipp\n"
           "  --idle-count N       REGISTERs one at a time on an idle program (default 1000)\n"
           "  --rounds N           runs per program for flood and calls (median; default 3)\n"
           "  --flood-count N      REGISTER requests per flood run (default 300000)\n"
           "  --flood-window N     requests in flight (default 64)\n"
           "  --registrations N    distinct numbers (default 100000)\n"
           "  --calls N            calls per call run (default 50000)\n"
           "  --max-open N         bound on open calls (default 800)\n"
           "  --pairs N            pairs of phones (default 2)\n"
           "  --call-window N      datagrams in flight during calls (default 64)\n"
           "  --sessions N         calls held open for the memory figure (default 20000)\n"
"  --target-cpu N       run the program under test on CPU N only (default: where the kernel likes)\n"
           "  --generator-cpu N    run loadgen (and refgen) on CPU N only\n"
           "  --max-seconds S      time bound of one measured phase (default 30)\n"
           "  --values FILE        write key=value results\n"
           "  --table FILE         write the table\n";
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--server") o.server = v;
        else if (a == "--reflector") o.reflector = v;
        else if (a == "--batch-reflector") o.batchReflector = v;
        else if (a == "--idle-count") o.idleCount = std::max(1L, std::atol(v.c_str()));
        else if (a == "--baseline") o.baseline = v;
        else if (a == "--refgen") o.refgen = v;
        else if (a == "--sipp") o.sipp = v;
        else if (a == "--sipp-scenarios") o.sippScenarios = v;
        else if (a == "--sipp-calls") o.sippCalls = std::max(1L, std::atol(v.c_str()));
        else if (a == "--sipp-rate") o.sippRate = std::max(1, std::atoi(v.c_str()));
        else if (a == "--target-cpu") o.targetCpu = std::atoi(v.c_str());
        else if (a == "--generator-cpu") o.generatorCpu = std::atoi(v.c_str());
        else if (a == "--refgen-window") o.refgenWindow = std::max(1, std::atoi(v.c_str()));
        else if (a == "--log-dir") o.logDir = v;
        else if (a == "--only") o.only = v;
        else if (a == "--values") o.valuesFile = v;
        else if (a == "--table") o.tableFile = v;
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v.c_str()));
        else if (a == "--flood-count") o.floodCount = std::atol(v.c_str());
        else if (a == "--flood-window") o.floodWindow = std::max(1, std::atoi(v.c_str()));
        else if (a == "--registrations") o.registrations = std::atol(v.c_str());
        else if (a == "--calls") o.calls = std::atol(v.c_str());
        else if (a == "--max-open") o.maxOpen = std::max(1, std::atoi(v.c_str()));
        else if (a == "--pairs") o.pairs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--call-window") o.callWindow = std::max(1, std::atoi(v.c_str()));
        else if (a == "--sessions") o.sessions = std::atol(v.c_str());
        else if (a == "--max-seconds") o.maxSeconds = std::atof(v.c_str());
        else return false;
    }
    return !o.server.empty() && !o.reflector.empty();
}

// ---------------------------------------------------------------------------
// /proc figures of a child process

// utime + stime of the whole process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    std::istringstream fields(all.substr(paren + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After "(comm) " come: state(3) ppid(4) ... utime(14) stime(15).
    for (int n = 3; n <= 15 && (fields >> field); ++n) {
        if (n == 14) utime = std::atol(field.c_str());
        if (n == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

double ticksToMs(long ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// How often the process's threads gave up the CPU of their own accord
// (voluntary_ctxt_switches, summed over its threads): a program under load
// sleeps each time its receive finds no datagram waiting, so this counts how
// often the load generator let it run dry.
long voluntarySwitches(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr) return -1;
    long total = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(task + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
        }
    }
    ::closedir(dir);
    return total;
}

// VmRSS in bytes.
long rssBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6) * 1024;
        }
    }
    return -1;
}

// Keeps the calling thread (and what it forks) on one CPU.
void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
}

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---------------------------------------------------------------------------
// UDP sockets on loopback

sockaddr_in loopback(const std::string& ip, uint16_t port) { return korvalin_test::udpAddress(port, ip.c_str()); }

// A non-blocking UDP socket bound to ip:0; -1 on failure.
int openSocket(const std::string& ip) {
    uint16_t port = 0;
    const int fd = korvalin_test::bindUdpSocket(port, ip.c_str());
    if (fd >= 0) {
        setNonblocking(fd);
    }
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port that was free a moment ago.
uint16_t pickFreePort(const std::string& ip) { return korvalin_test::pickFreeUdpPort(ip.c_str()); }

bool sendText(int fd, const sockaddr_in& to, std::string_view text) {
    const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof(to));
    return n == static_cast<ssize_t>(text.size());
}

// ---------------------------------------------------------------------------
// The program under test, as a child process

class Target {
public:
    // logFile: where the child's standard output goes; empty for a pipe that
    // this process drains.
    // cpu: the one CPU the program may run on; -1 for any.
    Target(std::string name, std::string path, std::string logFile = "", int cpu = -1)
        : _name(std::move(name)), _path(std::move(path)), _logFile(std::move(logFile)), _cpu(cpu) {}
    ~Target() { stop(); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const std::string& name() const { return _name; }
    pid_t pid() const { return _pid; }
    const sockaddr_in& address() const { return _address; }

    // Log lines the child wrote since start(), by their fixed beginning.
    long newClients() const { return _newClients; }
    long sessionsCreated() const { return _created; }
    long disconnected() const { return _disconnected; }

    // Spawns the program on a free port and waits for its first line.
    // Its standard error goes nowhere, so a lost port ("bind failed") cannot
    // be told from another failure: every failed start is tried again.
    bool start(const std::string& ip) {
        const uint16_t port = korvalin_test::startOnFreePort(
            [&](uint16_t p) {
                return spawn(ip, p) ? korvalin_test::StartTry::Started : korvalin_test::StartTry::PortTaken;
            },
            5, ip.c_str());
        if (port == 0) {
            std::cerr << "loadgen: could not start " << _path << std::endl;
            return false;
        }
        _address = loopback(ip, port);
        return true;
    }

    // Closes its standard input (the program's stop) and waits for its end;
    // after 10 s it is killed. Only this child, by its PID.
    void stop() {
        if (_pid <= 0) {
            return;
        }
        ::close(_stdin);
        _stdin = -1;
        int status = 0;
        const auto start = Clock::now();
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (secondsSince(start) > 10.0) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _pid = -1;
        if (_drain.joinable()) {
            _drain.join();
        }
        if (!_logFile.empty()) {
            // The rest of the log, now that the child has ended.
            char buffer[65536];
            for (ssize_t n; (n = ::read(_stdout, buffer, sizeof(buffer))) > 0;) {
                countLines(std::string_view(buffer, static_cast<size_t>(n)));
            }
        }
        ::close(_stdout);
        _stdout = -1;
    }

private:
    bool spawn(const std::string& ip, uint16_t port) {
        int in[2];
        int out[2];
        if (::pipe(in) < 0) {
            return false;
        }
        if (_logFile.empty() ? ::pipe(out) < 0 : !openLog(out)) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        for (const int fd : {in[0], in[1], out[0], out[1]}) {
            setCloexec(fd);
        }
        const std::string portText = std::to_string(port);
        const pid_t pid = ::fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                ::dup2(devnull, STDERR_FILENO);  // "bind failed" of a lost port race
            }
            if (_cpu >= 0) pinTo(_cpu);
            ::execl(_path.c_str(), _path.c_str(), "-i", ip.c_str(), "-p", portText.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        _pid = pid;
        _stdin = in[1];
        _stdout = out[0];

        // The first line says it listens; end of output means it did not start.
        std::string first;
        const auto begin = Clock::now();
        char c = 0;
        while (secondsSince(begin) < 10.0) {
            pollfd p{_stdout, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) {
                continue;
            }
            const ssize_t n = ::read(_stdout, &c, 1);
            if (n == 0 && !_logFile.empty() && ::waitpid(_pid, nullptr, WNOHANG) == 0) {
                // A file has no more yet while the child runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (n <= 0) {
                break;
            }
            if (c == '\n') {
                break;
            }
            first.push_back(c);
        }
        if (first.find("Listening") == std::string::npos) {
            stop();
            return false;
        }
        _newClients = 0;
        _created = 0;
        _disconnected = 0;
        if (_logFile.empty()) {
            _drain = std::thread([this] { drainOutput(); });
        }
        return true;
    }

    // out[1]: the log file for the child to write, out[0]: the same file for
    // this process to read.
    bool openLog(int out[2]) {
        out[1] = ::open(_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out[1] < 0) {
            return false;
        }
        out[0] = ::open(_logFile.c_str(), O_RDONLY);
        if (out[0] < 0) {
            ::close(out[1]);
            return false;
        }
        return true;
    }

    // Counts the complete lines of text that the runs check; a line cut at the
    // end of text is kept for the next call.
    void countLines(std::string_view text) {
        _pending.append(text);
        size_t pos = 0;
        for (size_t end; (end = _pending.find('\n', pos)) != std::string::npos; pos = end + 1) {
            const std::string_view line(_pending.data() + pos, end - pos);
            if (line.rfind("New Client: ", 0) == 0) ++_newClients;
            else if (line.rfind("Session Created between ", 0) == 0) ++_created;
            else if (line.rfind("Session has been disconnected between ", 0) == 0) ++_disconnected;
        }
        _pending.erase(0, pos);
    }

    // Reads the child's log lines until its output ends, so that it never
    // blocks on a full pipe, and counts the ones the runs check. It reads
    // what has come every 2 ms rather than waiting on the pipe: a reader
    // asleep on the pipe would have the child's every write wake it, a cost
    // that the child pays and that a log on a terminal or in a file does not
    // have. The pipe holds 1 MiB, far more than 2 ms of log.
    void drainOutput() {
        ::fcntl(_stdout, F_SETPIPE_SZ, 1 << 20);
        setNonblocking(_stdout);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(_stdout, buffer, sizeof(buffer));
            if (n > 0) {
                countLines(std::string_view(buffer, static_cast<size_t>(n)));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string _name;
    std::string _path;
    std::string _logFile;
    int _cpu = -1;
    std::string _pending;  // a log line not complete yet
    pid_t _pid = -1;
    int _stdin = -1;
    int _stdout = -1;
    sockaddr_in _address{};
    std::thread _drain;
    std::atomic<long> _newClients{0};
    std::atomic<long> _created{0};
    std::atomic<long> _disconnected{0};
};

// ---------------------------------------------------------------------------
// Messages as phones send them

// "CSeq: 123 ..." -> 123; -1 when absent.
long cseqNumber(std::string_view text) {
    const size_t at = text.find("\r\nCSeq: ");
    if (at == std::string_view::npos) {
        return -1;
    }
    return std::strtol(text.data() + at + 8, nullptr, 10);
}

// A REGISTER as a phone re-registering for an hour sends it.
std::string registerText(uint16_t localPort, const std::string& number, long cseq) {
    return korvalin_test::registerRequest(number, localPort, ";expires=3600", "Expires: 3600\r\n", cseq);
}

enum class Kind { Invite, Trying, Ringing, OkInvite, Ack, Bye, OkBye, NotFound, Other };

// Which phone of the pair sends a message of this kind.
bool sentByCaller(Kind k) { return k == Kind::Invite || k == Kind::Ack || k == Kind::Bye; }

Kind kindOf(std::string_view text) {
    if (text.rfind("INVITE ", 0) == 0) return Kind::Invite;
    if (text.rfind("ACK ", 0) == 0) return Kind::Ack;
    if (text.rfind("BYE ", 0) == 0) return Kind::Bye;
    if (text.rfind("SIP/2.0 100 ", 0) == 0) return Kind::Trying;
    if (text.rfind("SIP/2.0 180 ", 0) == 0) return Kind::Ringing;
    if (text.rfind("SIP/2.0 404 ", 0) == 0) return Kind::NotFound;
    if (text.rfind("SIP/2.0 200 ", 0) == 0) {
        const size_t at = text.find("\r\nCSeq: ");
        if (at == std::string_view::npos) return Kind::Other;
        const size_t eol = text.find("\r\n", at + 2);
        const std::string_view cseq = text.substr(at, eol - at);
        if (cseq.find("INVITE") != std::string_view::npos) return Kind::OkInvite;
        if (cseq.find("BYE") != std::string_view::npos) return Kind::OkBye;
    }
    return Kind::Other;
}

constexpr std::string_view CALL_ID_PREFIX = "\r\nCall-ID: lgcall-";

// The call number in "Call-ID: lgcall-<n>-4f1c9a7e@..."; -1 when absent.
long callNumber(std::string_view text) {
    const size_t at = text.find(CALL_ID_PREFIX);
    if (at == std::string_view::npos) return -1;
    return std::strtol(text.data() + at + CALL_ID_PREFIX.size(), nullptr, 10);
}

struct Phone {
    int fd = -1;
    uint16_t port = 0;
    std::string number;
};

// The messages of one call as two phones would write them; the INVITE is
// about 800 bytes with its SDP body.
std::string callText(long id, Kind kind, const Phone& a, const Phone& b) {
    using korvalin_test::Response;
    const korvalin_test::Call call{"lgcall-" + std::to_string(id) + "-4f1c9a7e", a.number, b.number, a.port, b.port};
    const int rtp = static_cast<int>(id % 10000) * 2;
    switch (kind) {
        case Kind::Invite:
            return invite(call, korvalin_test::sdpBody(a.number, 40000 + rtp),
                          "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER\r\n"
                          "Supported: replaces, timer\r\n"
                          "User-Agent: korvalin-loadgen/1.0\r\n");
        case Kind::Trying: return calleeResponse(call, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""});
        case Kind::Ringing: return calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE");
        case Kind::OkInvite:
            return calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE",
                                  Response{true, true, korvalin_test::sdpBody(b.number, 50000 + rtp)});
        case Kind::Ack: return callerRequest(call, "ACK", "1 ACK");
        case Kind::Bye: return callerRequest(call, "BYE", "2 BYE");
        case Kind::OkBye: return calleeResponse(call, "SIP/2.0 200 OK", "2 BYE", Response{true, false, ""});
        case Kind::NotFound:
        case Kind::Other:
            break;
    }
    return {};
}

struct Percentiles {
    double p50us = 0;
    double p99us = 0;
};

Percentiles percentiles(std::vector<uint32_t>& ns) {
    Percentiles p;
    if (ns.empty()) {
        return p;
    }
    std::sort(ns.begin(), ns.end());
    p.p50us = ns[ns.size() / 2] / 1000.0;
    p.p99us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
    return p;
}

// ---------------------------------------------------------------------------
// Batched datagram I/O: one sendmmsg or recvmmsg for up to BATCH datagrams,
// so that the generator spends few system calls per request and stays far
// from being the limit of a flood.

constexpr int BATCH = 64;
constexpr size_t SLOT = 2048;  // bytes of one datagram buffer

// CPU time of this process (all its threads), in ms.
double ownCpuMs() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

class Datagrams {
public:
    Datagrams() : _data(static_cast<size_t>(BATCH) * SLOT) {
        for (int k = 0; k < BATCH; ++k) {
            _iov[k] = iovec{buffer(k), SLOT};
            _msgs[k] = mmsghdr{};
            _msgs[k].msg_hdr.msg_iov = &_iov[k];
            _msgs[k].msg_hdr.msg_iovlen = 1;
        }
    }
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;

    char* buffer(int k) { return _data.data() + static_cast<size_t>(k) * SLOT; }

    // Sends buffers 0..count-1, buffer k with lengths[k] bytes, to `to`
    // (nullptr: where the socket is connected to) without waiting; returns
    // how many went out (0 when none could).
    int send(int fd, const sockaddr_in* to, const size_t* lengths, int count) {
        for (int k = 0; k < count; ++k) {
            _iov[k].iov_len = lengths[k];
            _msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
            _msgs[k].msg_hdr.msg_namelen = to == nullptr ? 0 : sizeof(*to);
        }
        const int n = ::sendmmsg(fd, _msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        return std::max(n, 0);
    }

    // Receives up to BATCH datagrams; wait: block for the first one (up to
    // the socket's receive timeout). Returns how many arrived.
    int receive(int fd, bool wait) {
        for (int k = 0; k < BATCH; ++k) {
            _iov[k].iov_len = SLOT;
            _msgs[k].msg_hdr.msg_name = nullptr;
            _msgs[k].msg_hdr.msg_namelen = 0;
        }
        const int n = ::recvmmsg(fd, _msgs.data(), BATCH, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
        return std::max(n, 0);
    }
    std::string_view received(int k) const {
        return {_data.data() + static_cast<size_t>(k) * SLOT, _msgs[k].msg_len};
    }

private:
    std::vector<char> _data;
    std::array<iovec, BATCH> _iov{};
    std::array<mmsghdr, BATCH> _msgs{};
};

// A UDP socket bound to ip:0 for batched I/O: blocking, with a receive
// timeout of 100 ms so that a waiting receive still checks the clock, and
// large buffers so that a deep window never overflows on this side.
int openBatchSocket(const std::string& ip) {
    const int fd = openSocket(ip);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    return fd;
}

// ---------------------------------------------------------------------------
// REGISTER flood and distinct registrations

struct RegisterRun {
    long sent = 0;
    long replies = 0;
    long lost = 0;
    long wrong = 0;          // replies that are not what the target should send
    double seconds = 0;
    long cpuTicks = 0;       // the target's
    long sleeps = 0;         // the target's voluntary context switches
    double ownCpuMs = 0;     // the generator's (this process)
    long rssBefore = 0;
    long rssAfter = 0;
    Percentiles latency;
};

// A REGISTER text with a number to fill in at two places (the branch and
// the CSeq), cut into its three fixed parts once, so that a flood writes each
// request with three copies and one number.
class RegisterTemplate {
public:
    RegisterTemplate(uint16_t port, const std::string& number) {
        constexpr long MARK = 987654321;
        const std::string text = registerText(port, number, MARK);
        const std::string mark = std::to_string(MARK);
        size_t from = 0;
        for (size_t at; (at = text.find(mark, from)) != std::string::npos; from = at + mark.size()) {
            _parts.push_back(text.substr(from, at - from));
        }
        _parts.push_back(text.substr(from));
    }
    // Writes the text with cseq into out (SLOT bytes); returns its length.
    size_t write(long cseq, char* out) const {
        char digits[24];
        const int d = std::snprintf(digits, sizeof(digits), "%ld", cseq);
        size_t n = 0;
        for (size_t i = 0; i < _parts.size(); ++i) {
            if (i > 0) {
                std::memcpy(out + n, digits, static_cast<size_t>(d));
                n += static_cast<size_t>(d);
            }
            std::memcpy(out + n, _parts[i].data(), _parts[i].size());
            n += _parts[i].size();
        }
        return n;
    }

private:
    std::vector<std::string> _parts;
};

// Sends warmup REGISTERs one at a time (not measured), then count REGISTERs
// with at most window in flight, in batches, and matches each reply to its
// request by the CSeq number; a reply that does not begin with expected
// (the server's 200, the reflector's echo) is counted wrong. distinct: request i registers number
// 100000 + i; otherwise one number re-registers. When no reply has come for
// 1 s, the requests still out are counted lost (and their late replies
// ignored).
//
// The generator never waits on its socket: it refills the window, sleeps a
// while, then takes every reply that has come, without blocking. The pause
// adapts so that about half the window comes back in one pass: the target
// always has requests queued, never sleeps, and its sends never pay for
// waking the generator; the generator pays one sleep, one sendmmsg and one or
// two recvmmsg per half window.
RegisterRun registerRun(Target& target, const Options& o, long count, int window, bool distinct,
                        long warmup, std::string_view expected) {
    RegisterRun r;
    const int fd = openBatchSocket(o.ip);
    if (fd < 0) {
        return r;
    }
    const uint16_t port = localPort(fd);
    // Connected: the kernel then looks up the route once, not for each
    // datagram, which makes the generator cheaper per request.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address()), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return r;
    }
    const sockaddr_in* to = nullptr;
    const long total = warmup + count;
    const RegisterTemplate flood(port, "1000");
    auto write = [&](long i, char* out) -> size_t {
        if (!distinct) return flood.write(i + 1, out);
        const std::string t = registerText(port, std::to_string(100000 + i), i + 1);
        const size_t n = std::min(t.size(), SLOT);
        std::memcpy(out, t.data(), n);
        return n;
    };
    Datagrams out;
    Datagrams in;
    size_t lengths[BATCH];
    const auto begin = Clock::now();

    for (long i = 0; i < warmup && secondsSince(begin) < o.maxSeconds; ++i) {
        lengths[0] = write(i, out.buffer(0));
        if (out.send(fd, to, lengths, 1) != 1) break;
        bool answered = false;
        for (int tries = 0; tries < 20 && !answered; ++tries) {
            const int n = in.receive(fd, true);
            for (int k = 0; k < n; ++k) answered = answered || cseqNumber(in.received(k)) == i + 1;
        }
    }
    // Late replies of the warm-up are not counted below.
    while (in.receive(fd, false) > 0) {
    }

    std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
    std::vector<char> answered(static_cast<size_t>(total), 0);
    std::vector<uint32_t> latencies;
    latencies.reserve(static_cast<size_t>(count));

    r.rssBefore = rssBytes(target.pid());
    const long ticks0 = cpuTicks(target.pid());
    const long sleeps0 = voluntarySwitches(target.pid());
    const double own0 = ownCpuMs();
    const auto t0 = Clock::now();
    long next = warmup;
    long deadBefore = warmup;  // requests before this one were counted lost
    long inflight = 0;
    double pauseUs = 20;
    auto lastReply = t0;
    while (next < total || inflight > 0) {
        const auto now = Clock::now();
        const bool timeUp = now - t0 > std::chrono::duration<double>(o.maxSeconds);
        while (!timeUp && inflight < window && next < total) {
            const int room = static_cast<int>(std::min<long>({window - inflight, total - next, BATCH}));
            for (int k = 0; k < room; ++k) lengths[k] = write(next + k, out.buffer(k));
            const int sent = out.send(fd, to, lengths, room);
            if (sent == 0) break;
            for (int k = 0; k < sent; ++k) sentAt[static_cast<size_t>(next + k)] = now;
            next += sent;
            inflight += sent;
            r.sent += sent;
        }
        if (inflight == 0) {
            if (timeUp || next >= total) break;
            continue;
        }
        const long out = inflight;
        const timespec pause{0, static_cast<long>(pauseUs * 1000)};
        ::nanosleep(&pause, nullptr);
        long got = 0;
        for (int n; inflight > 0 && (n = in.receive(fd, false)) > 0;) {
            const auto arrived = Clock::now();
            for (int k = 0; k < n; ++k) {
                const long seq = cseqNumber(in.received(k)) - 1;
                if (seq < deadBefore || seq >= next || answered[static_cast<size_t>(seq)]) continue;
                answered[static_cast<size_t>(seq)] = 1;
                --inflight;
                ++r.replies;
                ++got;
                if (in.received(k).substr(0, expected.size()) != expected) ++r.wrong;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    arrived - sentAt[static_cast<size_t>(seq)]).count();
                latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(UINT32_MAX, ns)));
            }
            lastReply = arrived;
        }
        // About half of what was out should have come back.
        if (2 * got > out + out / 2) pauseUs *= 0.8;
        else if (2 * got < out / 2) pauseUs *= 1.25;
        pauseUs = std::clamp(pauseUs, 2.0, 2000.0);
        if (got == 0 && Clock::now() - lastReply > std::chrono::seconds(1)) {
            // Nothing for a second: whatever is still out is lost.
            r.lost += inflight;
            inflight = 0;
            deadBefore = next;
            lastReply = Clock::now();
        }
    }
    r.seconds = secondsSince(t0);
    r.cpuTicks = cpuTicks(target.pid()) - ticks0;
    r.sleeps = voluntarySwitches(target.pid()) - sleeps0;
    r.ownCpuMs = ownCpuMs() - own0;
    r.rssAfter = rssBytes(target.pid());
    r.latency = percentiles(latencies);
    ::close(fd);
    return r;
}

// REGISTERs one at a time on an idle program: each is sent 1 ms after the
// reply to the one before, so that the program has gone to sleep and wakes
// for it, as a lightly loaded server does; the generator waits for each reply
// on its socket. A reply that has not come within 1 s counts lost.
struct IdleRun {
    long replies = 0;
    long lost = 0;
    long sleeps = 0;    // the target's voluntary context switches
    Percentiles latency;
};

IdleRun idleRun(Target& target, const Options& o, std::string_view expected) {
    IdleRun r;
    const int fd = openBatchSocket(o.ip);
    if (fd < 0) return r;
    const RegisterTemplate text(localPort(fd), "1000");
    Datagrams out;
    Datagrams in;
    std::vector<uint32_t> latencies;
    const long sleeps0 = voluntarySwitches(target.pid());
    const auto begin = Clock::now();
    for (long i = 0; i < o.idleCount && secondsSince(begin) < o.maxSeconds; ++i) {
        const timespec gap{0, 1000000};
        ::nanosleep(&gap, nullptr);
        const size_t length = text.write(i + 1, out.buffer(0));
        const auto sent = Clock::now();
        if (out.send(fd, &target.address(), &length, 1) != 1) break;
        bool answered = false;
        // Ten receives of at most 100 ms each (the socket's timeout).
        for (int tries = 0; tries < 10 && !answered; ++tries) {
            const int n = in.receive(fd, true);
            const auto arrived = Clock::now();
            for (int k = 0; k < n; ++k) {
                if (cseqNumber(in.received(k)) != i + 1 || in.received(k).substr(0, expected.size()) != expected) {
                    continue;
                }
                answered = true;
                latencies.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - sent).count()));
            }
        }
        if (answered) ++r.replies; else ++r.lost;
    }
    r.sleeps = voluntarySwitches(target.pid()) - sleeps0;
    r.latency = percentiles(latencies);
    ::close(fd);
    return r;
}

// ---------------------------------------------------------------------------
// The yardstick: bench/refgen, a plain C flood (one socket, a window of
// requests in flight, sendto/recvfrom), run against the same process right
// after loadgen's own flood, so that loadgen's rate can be compared with it.

struct YardstickRun {
    long replies = 0;
    long lost = 0;
    double seconds = 0;
    double rps = 0;
    double ownCpuMs = 0;  // refgen's utime+stime
    long cpuTicks = 0;    // the target's
    long sleeps = 0;      // the target's voluntary context switches
};

// Runs refgen to its end (bounded by its own -t, and killed by its PID 10 s
// after that) and reads its one line; nothing when it did not report.
std::optional<YardstickRun> yardstickRun(Target& target, const Options& o) {
    int out[2];
    if (::pipe(out) < 0) return std::nullopt;
    setCloexec(out[0]);
    const std::string port = std::to_string(ntohs(target.address().sin_port));
    const std::string count = std::to_string(o.floodCount);
    const std::string window = std::to_string(o.refgenWindow);
    const std::string seconds = std::to_string(o.maxSeconds);
    const long ticks0 = cpuTicks(target.pid());
    const long sleeps0 = voluntarySwitches(target.pid());
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Another number than loadgen's flood (1000), which the server
        // answers at loadgen's address.
        ::execl(o.refgen.c_str(), o.refgen.c_str(), "-i", o.ip.c_str(), "-p", port.c_str(), "-u", "1001", "-n", count.c_str(),
                "-w", window.c_str(), "-t", seconds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto begin = Clock::now();
    char buffer[256];
    while (secondsSince(begin) < o.maxSeconds + 10.0) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    YardstickRun r;
    r.cpuTicks = cpuTicks(target.pid()) - ticks0;
    r.sleeps = voluntarySwitches(target.pid()) - sleeps0;
    if (std::sscanf(line.c_str(), "replies=%ld lost=%ld seconds=%lf rps=%lf cpu_ms=%lf", &r.replies, &r.lost,
                    &r.seconds, &r.rps, &r.ownCpuMs) != 5 ||
        r.replies == 0) {
        std::cerr << "loadgen: refgen reported: " << line << std::endl;
        return std::nullopt;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Calls

struct CallRun {
    long completed = 0;
    long failed = 0;
    long connected = 0;   // answered calls (held ones included)
    long maxOpen = 0;
    double seconds = 0;
    long cpuTicks = 0;     // the target's
    long sleeps = 0;       // the target's voluntary context switches
    double ownCpuMs = 0;   // the generator's (this process)
    long rssBefore = 0;
    long rssAfter = 0;
};

class CallDriver {
public:
    CallDriver(Target& target, const Options& o) : _target(target), _o(o) {}
    ~CallDriver() {
        for (const Phone& p : _phones) ::close(p.fd);
    }
    CallDriver(const CallDriver&) = delete;
    CallDriver& operator=(const CallDriver&) = delete;

    // Opens the phones' sockets and registers each; false when a REGISTER
    // went unanswered for 2 s.
    bool registerPhones() {
        for (int i = 0; i < 2 * _o.pairs; ++i) {
            Phone p;
            p.fd = openBatchSocket(_o.ip);
            if (p.fd < 0) return false;
            p.port = localPort(p.fd);
            p.number = std::to_string((i % 2 == 0 ? 20000 : 30000) + i / 2);
            _phones.push_back(p);
        }
        char buffer[4096];
        for (const Phone& p : _phones) {
            if (!sendText(p.fd, _target.address(), registerText(p.port, p.number, 1))) {
                return false;
            }
            pollfd pf{p.fd, POLLIN, 0};
            if (::poll(&pf, 1, 2000) <= 0 || ::recv(p.fd, buffer, sizeof(buffer), 0) <= 0) {
                return false;
            }
        }
        return true;
    }

    // Runs total calls with at most maxOpen open and window datagrams in
    // flight. With release, an answered call is held until the bound on open
    // calls is reached (or no more calls are to start) and then hung up, so
    // that about maxOpen sessions stay open; without, every answered call is
    // held and the run ends when all are answered.
    //
    // Like the flood, the phones never wait on their sockets: each pass sends
    // what is due (one sendmmsg per phone), sleeps a pause that adapts so
    // that about half of what is out comes back in one pass, and takes what
    // has come from the ready sockets (epoll, recvmmsg) without blocking.
    CallRun run(long total, long maxOpen, bool release, bool checkRoutes) {
        CallRun r;
        _calls.assign(static_cast<size_t>(total), Call{});
        std::deque<Pending> queue;
        std::deque<long> held;
        long started = 0;
        long open = 0;
        long inflight = 0;
        long releasing = 0;
        const long window = _o.callWindow;
        const long slack = std::max<long>(1, std::min<long>(maxOpen / 4, window / 4));
        bool stopStarting = false;

        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return r;
        for (size_t i = 0; i < _phones.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, _phones[i].fd, &e);
        }
        std::vector<epoll_event> ready(_phones.size());
        std::vector<Pending> due;
        Datagrams in;

        r.rssBefore = rssBytes(_target.pid());
        const long ticks0 = cpuTicks(_target.pid());
        const long sleeps0 = voluntarySwitches(_target.pid());
        const double own0 = ownCpuMs();
        const auto begin = Clock::now();
        auto lastDatagram = begin;
        double pauseUs = 20;

        auto finish = [&](long id, bool ok) {
            Call& c = _calls[static_cast<size_t>(id)];
            if (c.done) return;
            c.done = true;
            --open;
            if (c.releasing) --releasing;
            if (ok) ++r.completed; else ++r.failed;
        };

        // One datagram that phone `at` received.
        auto take = [&](size_t at, std::string_view text) {
            const long id = callNumber(text);
            if (id < 0 || id >= started || _calls[static_cast<size_t>(id)].done) return;
            const Kind kind = kindOf(text);
            if (checkRoutes && kind != Kind::NotFound && kind != Kind::Other) {
                // Requests of the caller reach the callee and the callee's
                // responses reach the caller.
                const size_t pair = static_cast<size_t>(id % _o.pairs);
                if (2 * pair + (sentByCaller(kind) ? 1 : 0) != at) {
                    finish(id, false);
                    return;
                }
            }
            switch (kind) {
                case Kind::Invite:
                    queue.push_back(Pending{id, Kind::Trying});
                    queue.push_back(Pending{id, Kind::Ringing});
                    queue.push_back(Pending{id, Kind::OkInvite});
                    break;
                case Kind::OkInvite:
                    queue.push_back(Pending{id, Kind::Ack});
                    _calls[static_cast<size_t>(id)].held = true;
                    held.push_back(id);
                    ++r.connected;
                    break;
                case Kind::Bye:
                    _calls[static_cast<size_t>(id)].held = false;
                    queue.push_back(Pending{id, Kind::OkBye});
                    break;
                case Kind::OkBye:
                    finish(id, true);
                    break;
                case Kind::NotFound:
                case Kind::Other:
                    finish(id, false);
                    break;
                case Kind::Trying:
                case Kind::Ringing:
                case Kind::Ack:
                    break;
            }
        };

        for (;;) {
            if (secondsSince(begin) > _o.maxSeconds) stopStarting = true;
            if (secondsSince(begin) > _o.maxSeconds + 10.0) break;  // hard bound
            // Calls being hung up no longer count as held open; a little
            // slack keeps a few hang-ups going at once.
            while (release && !held.empty() &&
                   (open - releasing > maxOpen - slack || started >= total || stopStarting)) {
                queue.push_back(Pending{held.front(), Kind::Bye});
                _calls[static_cast<size_t>(held.front())].releasing = true;
                ++releasing;
                held.pop_front();
            }
            due.clear();
            while (!queue.empty() && inflight + static_cast<long>(due.size()) < window) {
                due.push_back(queue.front());
                queue.pop_front();
            }
            while (queue.empty() && inflight + static_cast<long>(due.size()) < window && open < maxOpen &&
                   started < total && !stopStarting) {
                due.push_back(Pending{started, Kind::Invite});
                ++started;
                ++open;
                r.maxOpen = std::max(r.maxOpen, open);
            }
            inflight += sendAll(due, queue);
            if (inflight == 0 && queue.empty()) {
                if (!release && static_cast<long>(held.size()) == open &&
                    (started >= total || stopStarting)) {
                    break;
                }
                if (open == 0 && (started >= total || stopStarting)) break;
            }

            const long out = inflight;
            const timespec pause{0, static_cast<long>(pauseUs * 1000)};
            ::nanosleep(&pause, nullptr);
            long got = 0;
            const int nready = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 0);
            for (int e = 0; e < nready; ++e) {
                const size_t at = static_cast<size_t>(ready[e].data.u64);
                for (int n; (n = in.receive(_phones[at].fd, false)) > 0;) {
                    for (int k = 0; k < n; ++k) take(at, in.received(k));
                    got += n;
                    if (n < BATCH) break;
                }
            }
            inflight = std::max<long>(0, inflight - got);
            if (got > 0) {
                lastDatagram = Clock::now();
            } else if (Clock::now() - lastDatagram > std::chrono::seconds(2)) {
                // Two seconds without a datagram: whatever is out is lost, and
                // so are the calls that waited for it.
                for (long id = 0; id < started; ++id) {
                    const Call& c = _calls[static_cast<size_t>(id)];
                    if (!c.done && (!c.held || c.releasing)) finish(id, false);
                }
                inflight = 0;
                queue.clear();
                lastDatagram = Clock::now();
            }
            // About half of what was out should have come back.
            if (2 * got > out + out / 2) pauseUs *= 0.8;
            else if (2 * got < out / 2) pauseUs *= 1.25;
            pauseUs = std::clamp(pauseUs, 2.0, 2000.0);
        }
        r.seconds = secondsSince(begin);
        r.cpuTicks = cpuTicks(_target.pid()) - ticks0;
        r.sleeps = voluntarySwitches(_target.pid()) - sleeps0;
        r.ownCpuMs = ownCpuMs() - own0;
        r.rssAfter = rssBytes(_target.pid());
        ::close(ep);
        for (long id = 0; id < started; ++id) {
            const Call& c = _calls[static_cast<size_t>(id)];
            if (!c.done && !(c.held && !release)) finish(id, false);
        }
        return r;
    }

private:
    struct Call {
        bool done = false;
        bool held = false;       // answered, BYE not yet received by the callee
        bool releasing = false;  // BYE queued or sent
    };
    struct Pending {
        long call;
        Kind kind;
    };

    // The phone that sends this message of call id.
    size_t senderOf(const Pending& m) const {
        return 2 * static_cast<size_t>(m.call % _o.pairs) + (sentByCaller(m.kind) ? 0 : 1);
    }

    // Sends the due messages, one sendmmsg per phone and batch, each phone's
    // in their order; what could not go out goes back to the front of the
    // queue. Returns how many went out.
    long sendAll(std::vector<Pending>& due, std::deque<Pending>& queue) {
        std::stable_sort(due.begin(), due.end(),
                         [this](const Pending& x, const Pending& y) { return senderOf(x) < senderOf(y); });
        long sent = 0;
        std::vector<Pending> unsent;
        size_t lengths[BATCH];
        for (size_t from = 0; from < due.size();) {
            const size_t phone = senderOf(due[from]);
            size_t to = from;
            while (to < due.size() && to - from < BATCH && senderOf(due[to]) == phone) ++to;
            const int count = static_cast<int>(to - from);
            for (int k = 0; k < count; ++k) {
                const Pending& m = due[from + static_cast<size_t>(k)];
                const size_t pair = static_cast<size_t>(m.call % _o.pairs);
                const std::string text = callText(m.call, m.kind, _phones[2 * pair], _phones[2 * pair + 1]);
                lengths[k] = std::min(text.size(), SLOT);
                std::memcpy(_out.buffer(k), text.data(), lengths[k]);
            }
            const int n = _out.send(_phones[phone].fd, &_target.address(), lengths, count);
            sent += n;
            unsent.insert(unsent.end(), due.begin() + static_cast<long>(from) + n,
                          due.begin() + static_cast<long>(to));
            from = to;
        }
        queue.insert(queue.begin(), unsent.begin(), unsent.end());
        return sent;
    }

    Target& _target;
    const Options& _o;
    std::vector<Phone> _phones;
    std::vector<Call> _calls;
    Datagrams _out;
};

// ---------------------------------------------------------------------------
// Calls at a fixed moderate rate, driven by SIPp: the server is not
// saturated, so it sleeps and wakes for each datagram, as in service.

struct SippRun {
    long successful = 0;
    long failed = 0;
    double seconds = 0;
    long cpuTicks = 0;  // the target's
    long sleeps = 0;    // the target's voluntary context switches
};

// Registers number from ip:port with one REGISTER and closes the socket, so
// that a SIPp instance can take the port; false when the port was taken or
// the REGISTER went unanswered for 2 s.
bool registerFrom(Target& target, const Options& o, uint16_t port, const std::string& number) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in local = loopback(o.ip, port);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
              sendText(fd, target.address(), registerText(port, number, 1));
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    ok = ok && ::poll(&p, 1, 2000) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0;
    ::close(fd);
    return ok;
}

// Starts SIPp with its output and statistics in dir; -1 when it could not.
pid_t startSipp(const Options& o, const Target& target, const std::string& dir, const std::string& name,
                const std::string& scenario, uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {o.sipp,
                                     o.ip + ":" + std::to_string(ntohs(target.address().sin_port)),
                                     "-sf", o.sippScenarios + "/" + scenario,
                                     "-i", o.ip, "-p", std::to_string(port),
                                     "-nostdin", "-nr", "-recv_timeout", "10000",
                                     "-timeout", std::to_string(static_cast<int>(o.maxSeconds) + 30) + "s",
                                     "-timeout_error", "-trace_stat", "-stf", dir + "/" + name + ".csv", "-fd", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int log = ::open((dir + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
    }
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(o.sipp.c_str(), argv.data());
    ::_exit(127);
}

// Waits for the child's end for at most seconds, then kills it (by its PID);
// its exit status, or -1 when it had to be killed.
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

// A counter of the last row of a SIPp statistics file; -1 when absent.
long sippCounter(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string header;
    std::string line;
    std::string last;
    std::getline(in, header);
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    std::istringstream names(header);
    std::istringstream values(last);
    std::string n;
    std::string v;
    while (std::getline(names, n, ';') && std::getline(values, v, ';')) {
        if (n == name) return std::atol(v.c_str());
    }
    return -1;
}

// Whether something holds the UDP port ip:port now.
bool portTaken(const std::string& ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback(ip, port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0;
    ::close(fd);
    return taken;
}

// 100 calls 200 sippCalls times at sippRate calls/s; 200 answers, 100 hangs
// up after half a second (the answered-call scenarios of the interop
// tests). Both numbers are registered first from the ports SIPp then uses.
std::optional<SippRun> sippRun(Target& target, const Options& o) {
    char dirTemplate[] = "/tmp/loadgen-sipp-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return std::nullopt;
    const std::string dir = dirTemplate;
    // SIPp runs in dir; the scenarios are named by their full path.
    char* scenarios = ::realpath(o.sippScenarios.c_str(), nullptr);
    if (scenarios == nullptr) {
        std::cerr << "loadgen: no SIPp scenarios in " << o.sippScenarios << std::endl;
        return std::nullopt;
    }
    Options withPath = o;
    withPath.sippScenarios = scenarios;
    std::free(scenarios);
    const uint16_t calleePort = pickFreePort(o.ip);
    const uint16_t callerPort = pickFreePort(o.ip);
    std::optional<SippRun> result;
    if (calleePort != 0 && callerPort != 0 && calleePort != callerPort &&
        registerFrom(target, o, calleePort, "200") && registerFrom(target, o, callerPort, "100")) {
        const std::string calls = std::to_string(o.sippCalls);
        const double bound = static_cast<double>(o.sippCalls) / o.sippRate + 40.0;
        const pid_t callee = startSipp(withPath, target, dir, "callee", "answer_caller_bye_uas.xml", calleePort, {"-m", calls});
        const auto begin = Clock::now();
        while (callee > 0 && !portTaken(o.ip, calleePort) && secondsSince(begin) < 10.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const long ticks0 = cpuTicks(target.pid());
        const long sleeps0 = voluntarySwitches(target.pid());
        const auto t0 = Clock::now();
        const pid_t caller = callee > 0 ? startSipp(withPath, target, dir, "caller", "answer_caller_bye_uac.xml", callerPort,
                                                    {"-m", calls, "-r", std::to_string(o.sippRate), "-l", "10000"})
                                        : -1;
        const int callerStatus = caller > 0 ? waitChild(caller, bound) : -1;
        SippRun r;
        r.seconds = secondsSince(t0);
        r.cpuTicks = cpuTicks(target.pid()) - ticks0;
        r.sleeps = voluntarySwitches(target.pid()) - sleeps0;
        const int calleeStatus = callee > 0 ? waitChild(callee, 20.0) : -1;
        r.successful = sippCounter(dir + "/caller.csv", "SuccessfulCall(C)");
        r.failed = o.sippCalls - std::max(0L, r.successful);
        if (callerStatus != 0 || calleeStatus != 0 || sippCounter(dir + "/callee.csv", "SuccessfulCall(C)") != r.successful) {
            std::cerr << "loadgen: SIPp ended with status " << callerStatus << " (caller), " << calleeStatus
                      << " (callee); see " << dir << std::endl;
            r.failed = std::max(r.failed, 1L);
        }
        if (r.successful > 0) result = r;
    }
    if (result && result->failed == 0) {
        for (const char* f : {"callee.csv", "callee.out", "caller.csv", "caller.out"}) ::unlink((dir + "/" + f).c_str());
        ::rmdir(dir.c_str());
    }
    return result;
}

// ---------------------------------------------------------------------------
// Results

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The programs of one run: the reflector and the server always, the batched
// reflector and an earlier build of the server when they are given.
enum Role { REFLECTOR, BATCHED, SERVER, BASELINE, ROLES };
const char* const ROLE_NAMES[ROLES] = {"reflector", "batched", "server", "baseline"};
bool isReflector(int role) { return role == REFLECTOR || role == BATCHED; }

// Figures of one run of one program, by key; and all runs of all programs.
using Figures = std::map<std::string, double>;
using Runs = std::map<std::string, std::vector<double>>;
using Results = std::array<Runs, ROLES>;

std::optional<double> med(const Runs& runs, const std::string& key) {
    const auto it = runs.find(key);
    if (it == runs.end() || it->second.empty()) return std::nullopt;
    return median(it->second);
}

struct Figure {
    std::string key;    // for the values file
    std::string label;  // for the table
    std::string unit;
    std::string goal;
    bool ratio = true;  // also as a ratio to each reflector
    std::array<std::optional<double>, ROLES> value{};
    std::array<std::vector<double>, ROLES> rounds{};  // every run's value, in order
};

std::string fmt(std::optional<double> v) {
    if (!v) return "-";
    char buf[32];
    if (*v == std::floor(*v) && std::fabs(*v) < 1e9) {
        std::snprintf(buf, sizeof(buf), "%.0f", *v);
        return buf;
    }
    const double a = std::fabs(*v);
    std::snprintf(buf, sizeof(buf), a >= 1000 ? "%.0f" : a >= 10 ? "%.1f" : a >= 0.1 ? "%.3f" : "%.4f", *v);
    return buf;
}

class Report {
public:
    Report(bool baseline, bool batched) : _baseline(baseline), _batched(batched) {}

    // The median of each program's runs under key.
    void add(const std::string& key, const std::string& label, const std::string& unit, const Results& results,
             const std::string& runKey, const std::string& goal, bool ratio = true) {
        Figure f{key, label, unit, goal, ratio, {}};
        for (int role = 0; role < ROLES; ++role) {
            f.value[role] = med(results[role], runKey);
            const auto it = results[role].find(runKey);
            if (it != results[role].end()) f.rounds[role] = it->second;
        }
        _figures.push_back(std::move(f));
    }
    void note(const std::string& line) { _notes.push_back(line); }

    // One column for each program measured, then the server's (and the
    // baseline's) ratios to each reflector.
    std::string table() const {
        std::vector<std::string> head = {"reflector"};
        if (_batched) head.push_back("batched");
        head.insert(head.end(), {"server", "srv/refl"});
        if (_batched) head.push_back("srv/batch");
        if (_baseline) head.insert(head.end(), {"baseline", "base/refl"});
        if (_baseline && _batched) head.push_back("base/batch");
        std::ostringstream out;
        row(out, "figure", head, "goal");
        out << std::string(46 + 11 * head.size() + 20, '-') << "\n";
        for (const Figure& f : _figures) {
            std::vector<std::string> cells = {fmt(f.value[REFLECTOR])};
            if (_batched) cells.push_back(fmt(f.value[BATCHED]));
            cells.insert(cells.end(), {fmt(f.value[SERVER]), fmt(ratio(f, SERVER, REFLECTOR))});
            if (_batched) cells.push_back(fmt(ratio(f, SERVER, BATCHED)));
            if (_baseline) cells.insert(cells.end(), {fmt(f.value[BASELINE]), fmt(ratio(f, BASELINE, REFLECTOR))});
            if (_baseline && _batched) cells.push_back(fmt(ratio(f, BASELINE, BATCHED)));
            row(out, f.label + (f.unit.empty() ? "" : " (" + f.unit + ")"), cells, f.goal);
        }
        for (const std::string& n : _notes) out << n << "\n";
        return out.str();
    }

    std::string values() const {
        std::ostringstream out;
        for (const Figure& f : _figures) {
            for (int role = 0; role < ROLES; ++role) {
                if (f.value[role]) out << f.key << "." << ROLE_NAMES[role] << "=" << *f.value[role] << "\n";
                if (f.rounds[role].size() > 1) {
                    out << f.key << "." << ROLE_NAMES[role] << ".rounds=";
                    for (size_t i = 0; i < f.rounds[role].size(); ++i) out << (i ? " " : "") << f.rounds[role][i];
                    out << "\n";
                }
            }
            if (const auto r = ratio(f, SERVER, REFLECTOR)) out << f.key << ".ratio=" << *r << "\n";
            if (const auto r = ratio(f, SERVER, BATCHED)) out << f.key << ".batched_ratio=" << *r << "\n";
            if (const auto r = ratio(f, BASELINE, REFLECTOR)) out << f.key << ".baseline_ratio=" << *r << "\n";
            if (const auto r = ratio(f, BASELINE, BATCHED)) out << f.key << ".baseline_batched_ratio=" << *r << "\n";
        }
        return out.str();
    }

private:
    static std::optional<double> ratio(const Figure& f, Role role, Role to) {
        if (!f.ratio || !f.value[role] || !f.value[to] || *f.value[to] == 0) return std::nullopt;
        return *f.value[role] / *f.value[to];
    }

    static void row(std::ostringstream& out, const std::string& label, const std::vector<std::string>& cells,
                    const std::string& goal) {
        char cell[64];
        std::snprintf(cell, sizeof(cell), "%-46s", label.c_str());
        out << cell;
        for (const std::string& c : cells) {
            std::snprintf(cell, sizeof(cell), " %10s", c.c_str());
            out << cell;
        }
        out << "  " << goal << "\n";
    }

    bool _baseline;
    bool _batched;
    std::vector<Figure> _figures;
    std::vector<std::string> _notes;
};

// Runs body on a fresh process of each program (reflector, batched
// reflector, server, baseline; the reflectors only when asked), rounds times
// in turn; body returns the figures of one run, or nothing when the run
// failed.
using Body = std::function<std::optional<Figures>(Target&, Role)>;

bool measure(const Options& o, int rounds, const Body& body, Results& results, bool reflector = true) {
    for (int round = 0; round < rounds; ++round) {
        for (int role = 0; role < ROLES; ++role) {
            const std::string& path = role == REFLECTOR ? o.reflector
                                      : role == BATCHED ? o.batchReflector
                                      : role == SERVER  ? o.server
                                                        : o.baseline;
            if (path.empty() || (isReflector(role) && !reflector)) continue;
            Target target(ROLE_NAMES[role], path,
                          o.logDir.empty() ? "" : o.logDir + "/" + ROLE_NAMES[role] + ".log", o.targetCpu);
            if (!target.start(o.ip)) return false;
            const std::optional<Figures> figures = body(target, static_cast<Role>(role));
            target.stop();
            if (!figures) {
                std::cerr << "loadgen: run against the " << target.name() << " failed" << std::endl;
                return false;
            }
            for (const auto& [k, v] : *figures) results[role][k].push_back(v);
        }
    }
    return true;
}

// How a REGISTER's reply begins: the server answers 200 OK, a reflector
// sends the request back.
std::string_view expectedReply(Role role) { return isReflector(role) ? "REGISTER " : "SIP/2.0 200 OK\r\n"; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (o.generatorCpu >= 0) pinTo(o.generatorCpu);
    // The flood's pauses are a few microseconds; the default slack of 50 us
    // would stretch them.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    Report report(!o.baseline.empty(), !o.batchReflector.empty());
    bool ok = true;
    const auto want = [&](const char* name) { return o.only.empty() || o.only == name; };

    if (ok && want("flood")) {
        std::cerr << "loadgen: REGISTER flood (" << o.floodCount << " requests, window " << o.floodWindow
                  << ", " << o.rounds << " rounds)" << std::endl;
        Results res;
        ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
                 const RegisterRun run = registerRun(t, o, o.floodCount, o.floodWindow, false, 2000, expectedReply(role));
                 if (run.replies == 0) return std::nullopt;
                 Figures f{{"rps", run.replies / run.seconds},
                                {"p50", run.latency.p50us},
                                {"p99", run.latency.p99us},
                                {"lost", static_cast<double>(run.lost)},
                                {"wrong", static_cast<double>(run.wrong)},
                                {"cpu", ticksToMs(run.cpuTicks) * 1000.0 / static_cast<double>(run.sent)},
                                {"sleeps", 1000.0 * static_cast<double>(run.sleeps) / static_cast<double>(run.sent)},
                                {"gen_rps", run.sent / run.seconds},
                                {"gen_cpu", run.ownCpuMs * 1000.0 / static_cast<double>(run.sent)},
                                {"gen_load", 100.0 * run.ownCpuMs / (1000.0 * run.seconds)}};
                 if (!o.refgen.empty()) {
                     const std::optional<YardstickRun> y = yardstickRun(t, o);
                     if (!y) return std::nullopt;
                     f["c_rps"] = y->rps;
                     f["c_lost"] = static_cast<double>(y->lost);
                     f["c_cpu"] = ticksToMs(y->cpuTicks) * 1000.0 / static_cast<double>(y->replies + y->lost);
                     f["c_sleeps"] = 1000.0 * static_cast<double>(y->sleeps) / static_cast<double>(y->replies + y->lost);
                     f["c_gen_cpu"] = y->ownCpuMs * 1000.0 / static_cast<double>(y->replies + y->lost);
                     f["c_gen_load"] = 100.0 * y->ownCpuMs / (1000.0 * y->seconds);
                     f["vs_c"] = f["rps"] / y->rps;
                 }
                 return f;
             }, res);
        report.add("flood.replies_per_s", "REGISTER flood: replies/s", "", res, "rps", ">= 0.8x batched");
        report.add("flood.p50_us", "REGISTER flood: latency p50", "us", res, "p50", "");
        report.add("flood.p99_us", "REGISTER flood: latency p99", "us", res, "p99", "");
        report.add("flood.lost", "REGISTER flood: lost", "", res, "lost", "0", false);
        report.add("flood.wrong", "REGISTER flood: wrong replies", "", res, "wrong", "0", false);
        report.add("flood.cpu_ms_per_1000", "REGISTER flood: CPU/1000 req", "ms", res, "cpu", "<= 1.25x batched");
        report.add("flood.sleeps_per_1000", "REGISTER flood: sleeps/1000 req", "", res, "sleeps", "");
        report.add("flood.generator_rps", "REGISTER flood: generator sent/s", "", res, "gen_rps", "");
        report.add("flood.generator_cpu_ms_per_1000", "REGISTER flood: generator CPU/1000 req", "ms", res, "gen_cpu", "");
        report.add("flood.generator_load", "REGISTER flood: generator CPU", "% of a core", res, "gen_load", "", false);
        if (!o.refgen.empty()) {
            report.add("yardstick.replies_per_s", "C yardstick flood: replies/s", "", res, "c_rps", "");
            report.add("yardstick.lost", "C yardstick flood: lost", "", res, "c_lost", "0", false);
            report.add("yardstick.cpu_ms_per_1000", "C yardstick flood: CPU/1000 req", "ms", res, "c_cpu", "");
            report.add("yardstick.sleeps_per_1000", "C yardstick flood: sleeps/1000 req", "", res, "c_sleeps", "");
            report.add("yardstick.generator_cpu_ms_per_1000", "C yardstick flood: its CPU/1000 req", "ms", res,
                       "c_gen_cpu", "");
            report.add("yardstick.generator_load", "C yardstick flood: its CPU", "% of a core", res, "c_gen_load",
                       "", false);
            report.add("flood.vs_yardstick", "REGISTER flood: loadgen/yardstick replies/s", "", res, "vs_c",
                       ">= 1 on the reflector", false);
        }
    }

    if (ok && want("idle")) {
        std::cerr << "loadgen: REGISTERs one at a time on an idle program (" << o.idleCount << " requests, "
                  << o.rounds << " rounds)" << std::endl;
        Results res;
        ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
                 const IdleRun run = idleRun(t, o, expectedReply(role));
                 if (run.replies == 0) return std::nullopt;
                 const double requests = static_cast<double>(run.replies + run.lost);
                 return Figures{{"p50", run.latency.p50us},
                                {"p99", run.latency.p99us},
                                {"lost", static_cast<double>(run.lost)},
                                {"sleeps", static_cast<double>(run.sleeps) / requests}};
             }, res);
        report.add("idle.rtt_p50_us", "idle REGISTER: round trip p50", "us", res, "p50",
                   "no worse than baseline");
        report.add("idle.rtt_p99_us", "idle REGISTER: round trip p99", "us", res, "p99", "");
        report.add("idle.lost", "idle REGISTER: lost", "", res, "lost", "0", false);
        report.add("idle.sleeps", "idle REGISTER: sleeps each", "", res, "sleeps", "");
    }

    if (ok && want("registrations")) {
        std::cerr << "loadgen: distinct registrations (" << o.registrations << " numbers)" << std::endl;
        Results res;
        long logged = -1;
        ok = measure(o, 1, [&](Target& t, Role role) -> std::optional<Figures> {
                 const RegisterRun run = registerRun(t, o, o.registrations, o.regWindow, true, 0, expectedReply(role));
                 if (run.replies == 0) return std::nullopt;
                 if (role == SERVER) {
                     t.stop();
                     logged = t.newClients();
                 }
                 return Figures{{"regs", static_cast<double>(run.replies)},
                                {"wrong", static_cast<double>(run.wrong)},
                                {"rss", static_cast<double>(run.rssAfter - run.rssBefore) / static_cast<double>(run.replies)}};
             }, res);
        report.add("registrations.count", "registrations: answered", "", res, "regs", "", false);
        report.add("registrations.wrong", "registrations: wrong replies", "", res, "wrong", "0", false);
        report.add("registrations.rss_bytes", "registrations: RSS growth/registration", "B", res, "rss", "<= 200 B", false);
        report.note("check: the server logged " + std::to_string(logged) + " \"New Client: \" lines for " +
                    fmt(med(res[SERVER], "regs")) + " registrations");
    }

    if (ok && want("calls")) {
        std::cerr << "loadgen: calls (" << o.calls << " calls, at most " << o.maxOpen << " open, " << o.pairs
                  << " pairs, " << o.rounds << " rounds)" << std::endl;
        Results res;
        std::string check;
        ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
                 CallDriver driver(t, o);
                 if (!driver.registerPhones()) return std::nullopt;
                 const CallRun run = driver.run(o.calls, o.maxOpen, true, !isReflector(role));
                 if (run.completed == 0) return std::nullopt;
                 if (role == SERVER) {
                     t.stop();
                     check = "check: the server logged " + std::to_string(t.sessionsCreated()) +
                             " \"Session Created between \" and " + std::to_string(t.disconnected()) +
                             " \"Session has been disconnected between \" lines for " +
                             std::to_string(run.completed) + " completed calls (last round)";
                 }
                 return Figures{{"cps", run.completed / run.seconds},
                                {"failed", static_cast<double>(run.failed)},
                                {"open", static_cast<double>(run.maxOpen)},
                                {"cpu", ticksToMs(run.cpuTicks) / static_cast<double>(run.completed)},
                                {"sleeps", static_cast<double>(run.sleeps) / static_cast<double>(run.completed)},
                                {"gen_cpu", run.ownCpuMs / static_cast<double>(run.completed)},
                                {"gen_load", 100.0 * run.ownCpuMs / (1000.0 * run.seconds)}};
             }, res);
        report.add("calls.per_s", "calls: completed/s", "", res, "cps", "");
        report.add("calls.failed", "calls: failed", "", res, "failed", "0", false);
        report.add("calls.max_open", "calls: most open at once", "", res, "open", "800", false);
        report.add("calls.cpu_ms", "calls: CPU per call", "ms", res, "cpu", "<= 1.5x batched");
        report.add("calls.sleeps", "calls: sleeps per call", "", res, "sleeps", "");
        report.add("calls.generator_cpu_ms", "calls: generator CPU per call", "ms", res, "gen_cpu", "");
        report.add("calls.generator_load", "calls: generator CPU", "% of a core", res, "gen_load", "", false);
        report.note(check);
    }

    if (ok && want("sessions")) {
        std::cerr << "loadgen: open sessions (" << o.sessions << " answered calls held open)" << std::endl;
        Results res;
        ok = measure(o, 1, [&](Target& t, Role) -> std::optional<Figures> {
                 CallDriver driver(t, o);
                 if (!driver.registerPhones()) return std::nullopt;
                 const CallRun run = driver.run(o.sessions, o.sessions, false, false);
                 if (run.connected == 0) return std::nullopt;
                 return Figures{{"open", static_cast<double>(run.connected)},
                                {"rss", static_cast<double>(run.rssAfter - run.rssBefore) / static_cast<double>(run.connected)}};
             }, res);
        report.add("sessions.open", "sessions: held open", "", res, "open", "", false);
        report.add("sessions.rss_bytes", "sessions: RSS growth/open session", "B", res, "rss", "<= 400 B", false);
    }

    if (ok && !o.sipp.empty() && want("sipp")) {
        std::cerr << "loadgen: SIPp calls (" << o.sippCalls << " calls at " << o.sippRate << " calls/s, " << o.rounds
                  << " rounds)" << std::endl;
        Results res;
        std::string check;
        ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
                 const std::optional<SippRun> run = sippRun(t, o);
                 if (!run) return std::nullopt;
                 if (role == SERVER) {
                     t.stop();
                     check = "check: the server logged " + std::to_string(t.sessionsCreated()) +
                             " \"Session Created between \" and " + std::to_string(t.disconnected()) +
                             " \"Session has been disconnected between \" lines for " +
                             std::to_string(run->successful) + " successful SIPp calls (last round)";
                 }
                 return Figures{{"rate", static_cast<double>(o.sippRate)},
                                {"cps", static_cast<double>(run->successful) / run->seconds},
                                {"failed", static_cast<double>(run->failed)},
                                {"sleeps", static_cast<double>(run->sleeps) / static_cast<double>(run->successful)},
                                {"cpu", ticksToMs(run->cpuTicks) / static_cast<double>(run->successful)}};
             }, res, false);
        const std::string rate = std::to_string(o.sippRate);
        report.add("sipp.rate", "SIPp calls: offered", "calls/s", res, "rate", "", false);
        report.add("sipp.per_s", "SIPp calls at " + rate + "/s: completed/s", "", res, "cps", "", false);
        report.add("sipp.failed", "SIPp calls at " + rate + "/s: failed", "", res, "failed", "0", false);
        report.add("sipp.sleeps", "SIPp calls at " + rate + "/s: sleeps per call", "", res, "sleeps", "", false);
        report.add("sipp.cpu_ms", "SIPp calls at " + rate + "/s: CPU per call", "ms", res, "cpu", "", false);
        report.note(check);
    }

    const std::string table = report.table();
    std::cout << table << std::flush;
    if (!o.tableFile.empty()) std::ofstream(o.tableFile) << table;
    if (!o.valuesFile.empty()) std::ofstream(o.valuesFile) << report.values();
    return ok ? 0 : 1;
}
