// Calls at saturation between pairs of phones: the driver that plays every
// phone of every call (the callee's other devices too, when its number has
// several, or the other members of the group called), and the figures of the
// calls, burst, sessions, fork and group scenarios.

#include "Calls.h"

#include "Batch.h"
#include "DigestTexts.h"
#include "Drops.h"
#include "Passwords.h"
#include "Pause.h"
#include "Proc.h"
#include "ServerProcess.h"
#include "Texts.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <vector>

namespace loadgen {

namespace {

struct CallRun {
    long completed = 0;
    long failed = 0;
    long connected = 0;   // answered calls (held ones included)
    long maxOpen = 0;
    double seconds = 0;
    Cost cost;
};

// How the phones of a run are set up. By default: no passwords, every phone
// on the address of the program under test (o.ip), one device per number.
struct CallSetup {
    // Every number's password, when the server has passwords: each phone
    // answers the challenge to its first REGISTER with it, and each INVITE
    // carries the answer to that challenge's nonce with the caller's next
    // count, as a phone that keeps its credentials does.
    std::string password;
    // How many devices ring beside the callee's first: all ring, the first
    // answers, each other one answers the server's CANCEL with 200 and 487
    // and gets the server's ACK.
    int otherDevices = 0;
    // The loopback addresses of the callee's first device ("": o.ip) and of
    // each other one: the server tells a number's devices apart by their
    // addresses.
    std::string calleeIp;
    std::vector<std::string> otherDeviceIps;
    // The caller calls group GROUP_NUMBER + p rather than 30000 + p: each
    // other device is then a member's phone with a number of its own
    // (memberNumber), 30000 + p being the first member.
    bool group = false;
};

constexpr int GROUP_NUMBER = 600;

// The number of the other device `device` (1, 2, ...) of pair p.
std::string memberNumber(const CallSetup& setup, int device, int p) {
    return std::to_string(30000 + (setup.group ? 1000 * device : 0) + p);
}

class CallDriver {
public:
    CallDriver(Target& target, const Options& o, CallSetup setup = {})
        : _target(target), _o(o), _setup(std::move(setup)) {}
    ~CallDriver() {
        for (const Phone& p : _phones) ::close(p.fd);
    }
    CallDriver(const CallDriver&) = delete;
    CallDriver& operator=(const CallDriver&) = delete;

    // The numbers of the phones of o.pairs pairs: caller 20000 + p, callee
    // 30000 + p.
    static std::vector<std::string> numbers(const Options& o) {
        std::vector<std::string> all;
        for (int p = 0; p < o.pairs; ++p) {
            all.push_back(std::to_string(20000 + p));
            all.push_back(std::to_string(30000 + p));
        }
        return all;
    }

    // Opens the phones' sockets and registers each (with its password when
    // there is one); false when a REGISTER went unanswered for 2 s, or one
    // with credentials was not answered 200.
    bool registerPhones() {
        const int pairs = _o.pairs;
        const int count = 2 * pairs + _setup.otherDevices * pairs;
        for (int i = 0; i < count; ++i) {
            Phone p;
            const int other = i < 2 * pairs ? 0 : (i - 2 * pairs) / pairs + 1;  // the other device's index
            const std::string& ip = other == 0 ? (i % 2 == 0 ? _o.ip : _setup.calleeIp)
                                               : _setup.otherDeviceIps[static_cast<size_t>(other - 1)];
            p.fd = openBatchSocket(ip.empty() ? _o.ip : ip);
            if (p.fd < 0) return false;
            p.port = localPort(p.fd);
            p.number = other == 0 ? std::to_string((i % 2 == 0 ? 20000 : 30000) + i / 2)
                                  : memberNumber(_setup, other, (i - 2 * pairs) % pairs);
            _phones.push_back(p);
        }
        for (Phone& p : _phones) {
            std::string reply;
            if (!exchange(p, registerText(p.port, p.number, 1), reply)) return false;
            if (_setup.password.empty()) continue;
            p.nonce = korvalin_test::challengeNonce(reply);
            if (p.nonce.empty() ||
                !exchange(p, registerText(p.port, p.number, 2, registerCredentials(p, _setup.password)), reply) ||
                reply.rfind("SIP/2.0 200 OK\r\n", 0) != 0) {
                std::cerr << "loadgen: " << p.number << " did not register with its password: "
                          << reply.substr(0, reply.find('\r')) << std::endl;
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

        const CostMeter meter(_target.pid());
        const auto begin = Clock::now();
        auto lastDatagram = begin;
        AdaptivePause pause;

        auto finish = [&](long id, bool ok) {
            Call& c = _calls[static_cast<size_t>(id)];
            if (c.done) return;
            c.done = true;
            --open;
            if (c.releasing) --releasing;
            if (ok) ++r.completed; else ++r.failed;
        };
        // A call is complete when the caller has the 200 of its BYE and each
        // other device has the server's ACK of its 487.
        const int ends = 1 + _setup.otherDevices;
        for (Call& c : _calls) c.endsLeft = ends;
        auto endDone = [&](long id) {
            if (--_calls[static_cast<size_t>(id)].endsLeft == 0) finish(id, true);
        };

        // One datagram that phone `at` received.
        auto take = [&](size_t at, std::string_view text) {
            const long id = callNumber(text);
            if (id < 0 || id >= started || _calls[static_cast<size_t>(id)].done) return;
            const Kind kind = kindOf(text);
            const size_t pair = static_cast<size_t>(id % _o.pairs);
            const size_t pairs = static_cast<size_t>(_o.pairs);
            const int device = at < 2 * pairs ? 0 : static_cast<int>((at - 2 * pairs) / pairs) + 1;
            const bool second = device > 0;
            if (checkRoutes && kind != Kind::NotFound && kind != Kind::Other) {
                // Requests of the caller reach the callee's devices (the
                // other ones only the INVITE, the server's CANCEL and its
                // ACK), and the callee's responses reach the caller.
                const size_t callee = 2 * pair + 1;
                const bool other = second && (at - 2 * pairs) % pairs == pair;
                const bool right =
                    !isRequest(kind)        ? at == 2 * pair
                    : kind == Kind::Invite || kind == Kind::Ack ? at == callee || other
                    : kind == Kind::Cancel  ? other
                                            : at == callee;
                if (!right) {
                    finish(id, false);
                    return;
                }
            }
            switch (kind) {
                case Kind::Invite:
                    queue.push_back(Pending{id, Kind::Trying, device});
                    queue.push_back(Pending{id, Kind::Ringing, device});
                    if (!second) queue.push_back(Pending{id, Kind::OkInvite, 0});
                    break;
                case Kind::Cancel:
                    queue.push_back(Pending{id, Kind::OkCancel, device});
                    queue.push_back(Pending{id, Kind::Terminated, device});
                    break;
                case Kind::OkInvite:
                    queue.push_back(Pending{id, Kind::Ack, 0});
                    _calls[static_cast<size_t>(id)].held = true;
                    held.push_back(id);
                    ++r.connected;
                    break;
                case Kind::Bye:
                    _calls[static_cast<size_t>(id)].held = false;
                    queue.push_back(Pending{id, Kind::OkBye, 0});
                    break;
                case Kind::OkBye:
                    endDone(id);
                    break;
                case Kind::Ack:
                    if (second) endDone(id);
                    break;
                case Kind::OkCancel:
                case Kind::Terminated:
                    // The other devices' answers to the server's CANCEL go
                    // no further than the server.
                case Kind::NotFound:
                case Kind::Other:
                    finish(id, false);
                    break;
                case Kind::Trying:
                case Kind::Ringing:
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
                queue.push_back(Pending{held.front(), Kind::Bye, 0});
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
                due.push_back(Pending{started, Kind::Invite, 0});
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

            const long before = inflight;
            pause.sleep();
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
            pause.adapt(before, got);
        }
        r.seconds = secondsSince(begin);
        r.cost = meter.cost();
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
        int endsLeft = 1;        // its ends still to finish: the caller, and each other device
    };
    struct Pending {
        long call;
        Kind kind;
        int device;  // sent by the callee's other device of this index (1, 2, ...); 0: by the caller or callee
    };

    // The phone that sends this message of call id.
    size_t senderOf(const Pending& m) const {
        const size_t pair = static_cast<size_t>(m.call % _o.pairs);
        if (m.device > 0) return otherPhone(m.device, pair);
        return 2 * pair + (sentByCaller(m.kind) ? 0 : 1);
    }

    // The text of message m.
    std::string textOf(const Pending& m) const {
        const size_t pair = static_cast<size_t>(m.call % _o.pairs);
        const Phone& caller = _phones[2 * pair];
        const Phone callee = dialed(_phones[2 * pair + 1], pair);
        if (m.device > 0) {
            // A tag of the device's own: c for the first other device, d for
            // the next...
            std::string text = callText(m.call, m.kind, caller, dialed(_phones[otherPhone(m.device, pair)], pair));
            const std::string tag = ";tag=blgcall-" + std::to_string(m.call) + "-";
            const size_t at = text.find(tag);
            if (at != std::string::npos) text[at + 5] = static_cast<char>('b' + m.device);
            return text;
        }
        if (m.kind == Kind::Invite && !_setup.password.empty()) {
            // The caller's INVITEs go out in the order of their calls: its
            // counts rise with them (its REGISTER used the first).
            const long count = m.call / _o.pairs + 2;
            return callText(m.call, m.kind, caller, callee, inviteCredentials(caller, callee, _setup.password, count));
        }
        return callText(m.call, m.kind, caller, callee);
    }

    // The phone of the other device `device` (1, 2, ...) of pair.
    size_t otherPhone(int device, size_t pair) const {
        const size_t pairs = static_cast<size_t>(_o.pairs);
        return 2 * pairs + static_cast<size_t>(device - 1) * pairs + pair;
    }

    // Phone p as the caller's messages name it: with the number called (the
    // group's, when the caller calls a group).
    Phone dialed(const Phone& p, size_t pair) const {
        Phone named = p;
        if (_setup.group) named.number = std::to_string(GROUP_NUMBER + static_cast<int>(pair));
        return named;
    }

    // Sends text to the server from p and takes its answer into reply;
    // false when none came within 2 s.
    bool exchange(const Phone& p, const std::string& text, std::string& reply) {
        char buffer[4096];
        if (!sendText(p.fd, _target.address(), text)) return false;
        pollfd pf{p.fd, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0) return false;
        const ssize_t n = ::recv(p.fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        reply.assign(buffer, static_cast<size_t>(n));
        return true;
    }

    // How many datagrams message m draws to the phones: one each (the
    // message relayed, or a reflector's echo); with other devices, the
    // INVITE goes to every device and the answering device's 200 also draws
    // the server's CANCEL to each other one, whose 487 draws the server's
    // ACK, while its 200 for the CANCEL draws nothing, nor, mostly, its 100
    // and 180 (relayed only when they reach the server before the answer).
    long answersTo(const Pending& m) const {
        if (m.device > 0) return m.kind == Kind::Terminated ? 1 : 0;
        if (m.kind == Kind::Invite || m.kind == Kind::OkInvite) return 1 + _setup.otherDevices;
        return 1;
    }

    // Sends the due messages, one sendmmsg per phone and batch, each phone's
    // in their order; what could not go out goes back to the front of the
    // queue. Returns how many datagrams what went out draws (answersTo).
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
                const std::string text = textOf(due[from + static_cast<size_t>(k)]);
                lengths[k] = std::min(text.size(), SLOT);
                std::memcpy(_out.buffer(k), text.data(), lengths[k]);
            }
            const int n = _out.send(_phones[phone].fd, &_target.address(), lengths, count);
            for (int k = 0; k < n; ++k) sent += answersTo(due[from + static_cast<size_t>(k)]);
            unsent.insert(unsent.end(), due.begin() + static_cast<long>(from) + n,
                          due.begin() + static_cast<long>(to));
            from = to;
        }
        queue.insert(queue.begin(), unsent.begin(), unsent.end());
        return sent;
    }

    Target& _target;
    const Options& _o;
    CallSetup _setup;
    std::vector<Phone> _phones;
    std::vector<Call> _calls;
    Datagrams _out;
};

const Costs CALL_COSTS("calls", "calls", PER_CALL);

// Every number's password in the fork scenario.
constexpr const char* FORK_PASSWORD = "loadgen-fork-password";

}  // namespace

bool callsScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: calls (" << o.calls << " calls, at most " << o.maxOpen << " open, " << o.pairs
              << " pairs, " << o.rounds << " rounds)" << std::endl;
    Rows rows = {{"calls.per_s", "calls: completed/s", "", "cps", ""},
                 {"calls.failed", "calls: failed", "", "failed", "0", false},
                 {"calls.max_open", "calls: most open at once", "", "open", "800", false}};
    CALL_COSTS.addProgramRows(rows, "<= 1.5x batched");
    CALL_COSTS.addGeneratorRows(rows);
    std::string check;
    const bool ok = measureRows(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        CallDriver driver(t, o);
        if (!driver.registerPhones()) return std::nullopt;
        const CallRun run = driver.run(o.calls, o.maxOpen, true, !isReflector(role));
        if (run.completed == 0) return std::nullopt;
        if (role == SERVER) {
            t.stop();
            check = "check: the server logged " + std::to_string(t.sessionsCreated()) +
                    " \"Session Created between \" and " + std::to_string(t.disconnected()) +
                    " \"Session has been disconnected between \" lines for " + std::to_string(run.completed) +
                    " completed calls (last round)";
        }
        const double completed = static_cast<double>(run.completed);
        Figures f{{"cps", completed / run.seconds},
                  {"failed", static_cast<double>(run.failed)},
                  {"open", static_cast<double>(run.maxOpen)}};
        CALL_COSTS.addFigures(f, run.cost, run.cost.ownCpuMs, run.seconds, completed);
        return f;
    }, rows, report);
    report.note(check);
    return ok;
}

bool burstScenario(const Options& o, Report& report) {
    // Every open call may have its next datagram out: the bound on what is
    // in flight is three datagrams per open call instead of the window.
    Options wide = o;
    wide.callWindow = 3 * o.maxOpen;
    std::cerr << "loadgen: calls in a burst (" << o.calls << " calls, at most " << o.maxOpen << " open, up to "
              << wide.callWindow << " datagrams in flight, " << o.rounds << " rounds)" << std::endl;
    const Rows rows = {{"burst.per_s", "burst calls: completed/s", "", "cps", ""},
                       {"burst.failed", "burst calls: failed", "", "failed", "0", false},
                       {"burst.cpu_ms", "burst calls: CPU per call", "ms", "cpu", ""}};
    return measureRows(wide, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        CallDriver driver(t, wide);
        if (!driver.registerPhones()) return std::nullopt;
        const CallRun run = driver.run(o.calls, o.maxOpen, true, !isReflector(role));
        if (run.completed == 0) return std::nullopt;
        return Figures{{"cps", static_cast<double>(run.completed) / run.seconds},
                       {"failed", static_cast<double>(run.failed)},
                       {"cpu", ticksToMs(run.cost.cpuTicks) / static_cast<double>(run.completed)}};
    }, rows, report);
}

namespace {

// One of the two kinds of call that a comparison runs.
struct Variant {
    std::string key;    // of its rows: "<scenario>.<key>.cpu_ms"...
    std::string label;  // of its rows: "<scenario>, <label>: CPU per call"...
    std::string check;  // of its check line: "check: <scenario>, <check>: the server logged..."
    CallSetup setup;
};

// The calls at saturation on a server where every number has a password (and
// the groups given, each a number and its members between commas), in turn
// with the setups of two variants, each round on fresh servers with a fresh
// copy of the registry file each, the one that went second before going
// first: the CPU per call of each and their ratio (the second's over the
// first's), calls/s, failed calls.
bool compareCalls(const Options& o, Report& report, const std::string& scenario, const std::vector<std::string>& numbers,
                  const std::vector<std::pair<std::string, std::string>>& groups, const Variant (&variants)[2],
                  const std::string& ratioLabel, const std::string& ratioGoal) {
    char pattern[] = "/tmp/korvalin-loadgen-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    const std::string folder = pattern;
    const std::string file = folder + "/registry.db";
    if (!addPasswords(o.server, file, numbers, FORK_PASSWORD)) {
        std::cerr << "loadgen: could not give the " << scenario << " scenario's numbers their passwords" << std::endl;
        std::filesystem::remove_all(folder);
        return false;
    }
    for (const auto& [number, members] : groups) {
        korvalin_test::ServerProcess add(o.server, {"-r", file, "--add-group", number, "--members", members});
        if (add.wait(std::chrono::seconds(20)).status != 0) {
            std::cerr << "loadgen: could not make " << number << " a group of " << members << std::endl;
            std::filesystem::remove_all(folder);
            return false;
        }
    }
    std::vector<std::string> startLines = {
        "Registrations restored: 0",
        "Authentication: on (" + std::to_string(numbers.size()) + " numbers with a password)"};
    if (!groups.empty()) startLines.push_back("Routing: " + std::to_string(groups.size()) + " groups, 0 numbers forwarded");
    startLines.push_back(korvalin_test::STARTED_LINE);

    Results res;
    std::string check[2];
    bool ok = true;
    int copies = 0;
    for (int round = 0; round < o.rounds && ok; ++round) {
        double cpu[2] = {0, 0};
        for (int turn = 0; turn < 2 && ok; ++turn) {
            const int which = (round + turn) % 2;
            const Variant& v = variants[which];
            const std::string copy = file + "." + std::to_string(++copies);
            std::error_code error;
            std::filesystem::copy_file(file, copy, error);
            Target t(ROLE_NAMES[SERVER], o.server, startLines, {"-r", copy}, o.targetCpu);
            if (error || !t.start(o.ip)) {
                ok = false;
                break;
            }
            std::optional<CallRun> run;
            {
                CallDriver driver(t, o, v.setup);
                if (driver.registerPhones()) run = driver.run(o.calls, o.maxOpen, true, true);
            }
            t.stop();
            noteDrops(SERVER, t.drops());
            std::filesystem::remove(copy);
            if (!run || run->completed == 0) {
                std::cerr << "loadgen: " << scenario << ", calls to " << v.label << " failed" << std::endl;
                ok = false;
                break;
            }
            const double completed = static_cast<double>(run->completed);
            cpu[which] = ticksToMs(run->cost.cpuTicks) / completed;
            res[SERVER][v.key + "_cpu"].push_back(cpu[which]);
            res[SERVER][v.key + "_cps"].push_back(completed / run->seconds);
            res[SERVER][v.key + "_failed"].push_back(static_cast<double>(run->failed));
            res[SERVER][v.key + "_gen_cpu"].push_back(run->cost.ownCpuMs / completed);
            check[which] = "check: " + scenario + ", " + v.check + ": the server logged " +
                           std::to_string(t.sessionsCreated()) + " \"Session Created between \" and " +
                           std::to_string(t.disconnected()) +
                           " \"Session has been disconnected between \" lines for " +
                           std::to_string(run->completed) + " completed calls (last round)";
        }
        if (ok && cpu[0] > 0) res[SERVER]["ratio"].push_back(cpu[1] / cpu[0]);
    }
    std::filesystem::remove_all(folder);

    for (const Variant& v : variants) {
        report.add(scenario + "." + v.key + ".cpu_ms", scenario + ", " + v.label + ": CPU per call", "ms", res,
                   v.key + "_cpu", "", false);
    }
    report.add(scenario + ".cpu_ratio", scenario + ": " + ratioLabel + ", CPU per call", "", res, "ratio", ratioGoal,
               false);
    for (const Variant& v : variants) {
        report.add(scenario + "." + v.key + ".per_s", scenario + ", " + v.label + ": completed/s", "", res,
                   v.key + "_cps", "", false);
    }
    for (const Variant& v : variants) {
        report.add(scenario + "." + v.key + ".failed", scenario + ", " + v.label + ": failed", "", res,
                   v.key + "_failed", "0", false);
    }
    for (const Variant& v : variants) {
        report.add(scenario + "." + v.key + ".generator_cpu_ms", scenario + ", " + v.label + ": generator CPU per call",
                   "ms", res, v.key + "_gen_cpu", "", false);
    }
    for (const std::string& line : check) {
        if (!line.empty()) report.note(line);
    }
    return ok;
}

}  // namespace

bool forkScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: calls to numbers on two devices and on one, with passwords (" << o.calls
              << " calls, at most " << o.maxOpen << " open, " << o.pairs << " pairs, " << o.rounds << " rounds)"
              << std::endl;
    const Variant variants[2] = {
        {"one", "1 device", "1 device(s)", CallSetup{FORK_PASSWORD, 0, "127.0.0.2", {}}},
        {"two", "2 devices", "2 device(s)", CallSetup{FORK_PASSWORD, 1, "127.0.0.2", {"127.0.0.3"}}}};
    return compareCalls(o, report, "fork", CallDriver::numbers(o), {}, variants, "2 devices / 1 device", "<= 2");
}

bool groupScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: calls to groups of three members and to numbers on three devices, with passwords ("
              << o.calls << " calls, at most " << o.maxOpen << " open, " << o.pairs << " pairs, " << o.rounds
              << " rounds)" << std::endl;
    // The numbers of both variants are in the registry of each: callers
    // 20000 + p, callees (and the groups' first members) 30000 + p, the
    // other members 31000 + p and 32000 + p; group 600 + p rings 30000 + p,
    // 31000 + p and 32000 + p at once.
    const std::vector<std::string> ips = {"127.0.0.3", "127.0.0.4"};
    Variant variants[2] = {{"three", "a number on 3 devices", "a number on 3 devices",
                            CallSetup{FORK_PASSWORD, 2, "127.0.0.2", ips, false}},
                           {"group", "a group of 3 members", "a group of 3 members",
                            CallSetup{FORK_PASSWORD, 2, "127.0.0.2", ips, true}}};
    std::vector<std::string> numbers = CallDriver::numbers(o);
    std::vector<std::pair<std::string, std::string>> groups;
    for (int p = 0; p < o.pairs; ++p) {
        std::string members = std::to_string(30000 + p);
        for (int device = 1; device <= 2; ++device) {
            const std::string member = memberNumber(variants[1].setup, device, p);
            numbers.push_back(member);
            members += "," + member;
        }
        groups.emplace_back(std::to_string(GROUP_NUMBER + p), members);
    }
    return compareCalls(o, report, "group", numbers, groups, variants, "group of 3 / number on 3 devices",
                        "<= 1.1");
}

bool sessionsScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: open sessions (" << o.sessions << " answered calls held open)" << std::endl;
    const Rows rows = {{"sessions.open", "sessions: held open", "", "open", "", false},
                       {"sessions.rss_bytes", "sessions: RSS growth/open session", "B", "rss", "<= 400 B", false}};
    return measureRows(o, 1, [&](Target& t, Role) -> std::optional<Figures> {
        CallDriver driver(t, o);
        if (!driver.registerPhones()) return std::nullopt;
        const CallRun run = driver.run(o.sessions, o.sessions, false, false);
        if (run.connected == 0) return std::nullopt;
        return Figures{{"open", static_cast<double>(run.connected)},
                       {"rss", static_cast<double>(run.cost.rssAfter - run.cost.rssBefore) /
                                   static_cast<double>(run.connected)}};
    }, rows, report);
}

}  // namespace loadgen
