// The SIPp scenario: runs two SIPp instances (the callee, then the caller
// at a fixed rate) against the server, reads their statistics files, and
// reports the server's CPU and wake-ups per call.

#include "Sipp.h"

#include "Batch.h"
#include "Child.h"
#include "Proc.h"
#include "Sockets.h"
#include "Texts.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace loadgen {

namespace {

struct SippRun {
    long successful = 0;
    long failed = 0;
    double seconds = 0;
    Cost cost;
};

// Registers number from ip:port with one REGISTER and closes the socket, so
// that a SIPp instance can take the port; false when the port was taken or
// the REGISTER went unanswered for 2 s.
bool registerFrom(Target& target, const Options& o, uint16_t port, const std::string& number) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in local = korvalin_test::udpAddress(port, o.ip.c_str());
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
              sendText(fd, target.address(), registerText(port, number, 1));
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    ok = ok && ::poll(&p, 1, 2000) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0;
    ::close(fd);
    return ok;
}

// Starts SIPp in dir with its output and statistics there; -1 when it could
// not. scenarios: the folder of the scenario files, as a full path.
pid_t startSipp(const Options& o, const Target& target, const std::string& dir, const std::string& scenarios,
                const std::string& name, const std::string& scenario, uint16_t port,
                const std::vector<std::string>& extra) {
    std::vector<std::string> args = {o.sipp,
                                     o.ip + ":" + std::to_string(ntohs(target.address().sin_port)),
                                     "-sf", scenarios + "/" + scenario,
                                     "-i", o.ip, "-p", std::to_string(port),
                                     "-nostdin", "-nr", "-recv_timeout", "10000",
                                     "-timeout", std::to_string(static_cast<int>(o.maxSeconds) + 30) + "s",
                                     "-timeout_error", "-trace_stat", "-stf", dir + "/" + name + ".csv", "-fd", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return startChild(args, dir + "/" + name + ".out", dir);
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
    const sockaddr_in local = korvalin_test::udpAddress(port, ip.c_str());
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0;
    ::close(fd);
    return taken;
}

// 100 calls 200 sippCalls times at sippRate calls/s; 200 answers, 100 hangs
// up after half a second (the answered-call scenarios of the interop
// tests). Both numbers are registered first from the ports SIPp then uses.
// The folder of its files is removed when every call succeeded, and named
// otherwise.
std::optional<SippRun> sippRun(Target& target, const Options& o) {
    char dirTemplate[] = "/tmp/loadgen-sipp-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return std::nullopt;
    const std::string dir = dirTemplate;
    // SIPp runs in dir; the scenarios are named by their full path.
    char* full = ::realpath(o.sippScenarios.c_str(), nullptr);
    if (full == nullptr) {
        std::cerr << "loadgen: no SIPp scenarios in " << o.sippScenarios << std::endl;
        ::rmdir(dir.c_str());
        return std::nullopt;
    }
    const std::string scenarios = full;
    std::free(full);
    const uint16_t calleePort = korvalin_test::pickFreeUdpPort(o.ip.c_str());
    const uint16_t callerPort = korvalin_test::pickFreeUdpPort(o.ip.c_str());
    std::optional<SippRun> result;
    if (calleePort != 0 && callerPort != 0 && calleePort != callerPort &&
        registerFrom(target, o, calleePort, "200") && registerFrom(target, o, callerPort, "100")) {
        const std::string calls = std::to_string(o.sippCalls);
        const double bound = static_cast<double>(o.sippCalls) / o.sippRate + 40.0;
        const pid_t callee = startSipp(o, target, dir, scenarios, "callee", "answer_caller_bye_uas.xml", calleePort,
                                       {"-m", calls});
        const auto begin = Clock::now();
        while (callee > 0 && !portTaken(o.ip, calleePort) && secondsSince(begin) < 10.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const CostMeter meter(target.pid());
        const auto t0 = Clock::now();
        const pid_t caller = callee > 0 ? startSipp(o, target, dir, scenarios, "caller", "answer_caller_bye_uac.xml",
                                                    callerPort,
                                                    {"-m", calls, "-r", std::to_string(o.sippRate), "-l", "10000"})
                                        : -1;
        const int callerStatus = caller > 0 ? waitChild(caller, bound) : -1;
        SippRun r;
        r.seconds = secondsSince(t0);
        r.cost = meter.cost();
        const int calleeStatus = callee > 0 ? waitChild(callee, 20.0) : -1;
        r.successful = sippCounter(dir + "/caller.csv", "SuccessfulCall(C)");
        r.failed = o.sippCalls - std::max(0L, r.successful);
        if (callerStatus != 0 || calleeStatus != 0 ||
            sippCounter(dir + "/callee.csv", "SuccessfulCall(C)") != r.successful) {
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

}  // namespace

bool sippScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: SIPp calls (" << o.sippCalls << " calls at " << o.sippRate << " calls/s, " << o.rounds
              << " rounds)" << std::endl;
    Results res;
    std::string check;
    const bool ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        const std::optional<SippRun> run = sippRun(t, o);
        if (!run) return std::nullopt;
        if (role == SERVER) {
            t.stop();
            check = "check: the server logged " + std::to_string(t.sessionsCreated()) +
                    " \"Session Created between \" and " + std::to_string(t.disconnected()) +
                    " \"Session has been disconnected between \" lines for " + std::to_string(run->successful) +
                    " successful SIPp calls (last round)";
        }
        const double successful = static_cast<double>(run->successful);
        return Figures{{"rate", static_cast<double>(o.sippRate)},
                       {"cps", successful / run->seconds},
                       {"failed", static_cast<double>(run->failed)},
                       {"sleeps", static_cast<double>(run->cost.sleeps) / successful},
                       {"cpu", ticksToMs(run->cost.cpuTicks) / successful}};
    }, res, false);
    const std::string rate = std::to_string(o.sippRate);
    report.add("sipp.rate", "SIPp calls: offered", "calls/s", res, "rate", "", false);
    report.add("sipp.per_s", "SIPp calls at " + rate + "/s: completed/s", "", res, "cps", "", false);
    report.add("sipp.failed", "SIPp calls at " + rate + "/s: failed", "", res, "failed", "0", false);
    report.add("sipp.sleeps", "SIPp calls at " + rate + "/s: sleeps per call", "", res, "sleeps", "", false);
    report.add("sipp.cpu_ms", "SIPp calls at " + rate + "/s: CPU per call", "ms", res, "cpu", "", false);
    report.note(check);
    return ok;
}

}  // namespace loadgen
