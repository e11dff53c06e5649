// Calls at saturation between pairs of phones: the driver that plays both
// phones of every call, and the figures of the calls and sessions
// scenarios.

#include "Calls.h"

#include "Batch.h"
#include "Pause.h"
#include "Proc.h"
#include "Texts.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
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

const Costs CALL_COSTS("calls", "calls", PER_CALL);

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
