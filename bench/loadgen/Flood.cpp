// The REGISTER flood, the idle round trip and the distinct registrations:
// their runs against one program, and their figures for the report.

#include "Flood.h"

#include "Batch.h"
#include "Pause.h"
#include "Proc.h"
#include "Texts.h"
#include "Yardstick.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace loadgen {

namespace {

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

uint32_t nanoseconds(Clock::duration d) {
    return static_cast<uint32_t>(
        std::min<int64_t>(UINT32_MAX, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

// The CSeq number of a flood's first request; request i has FIRST_CSEQ + i,
// seven digits for every flood loadgen sends, so that the requests of a
// flood are all of one length.
constexpr long FIRST_CSEQ = 1000000;

struct RegisterRun {
    long sent = 0;
    long replies = 0;
    long lost = 0;
    long wrong = 0;          // replies that are not what the target should send
    double seconds = 0;
    Cost cost;
    Percentiles latency;
};

// Sends warmup REGISTERs one at a time (not measured), then count REGISTERs
// with at most window in flight, in batches, and matches each reply to its
// request by the CSeq number; a reply that does not begin with expected
// (the server's 200, a reflector's echo) is counted wrong. distinct: request
// i registers number 100000 + i; otherwise one number re-registers. When no
// reply has come for 1 s, the requests still out are counted lost (and their
// late replies ignored). The generator paces itself with the adaptive pause,
// and sends the requests of a batch, all of one length, in one segmented
// send: what the kernel then spends per datagram is less than what the
// batched reflector spends, so that loadgen can keep even that one busy.
RegisterRun registerRun(Target& target, const Options& o, long count, int window, bool distinct, long warmup,
                        std::string_view expected) {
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
    const long total = warmup + count;
    const RegisterTemplate flood(port, "1000");
    auto write = [&](long i, char* out) -> size_t {
        if (!distinct) return flood.write(FIRST_CSEQ + i, out);
        const std::string t = registerText(port, std::to_string(100000 + i), FIRST_CSEQ + i);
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
        if (out.send(fd, nullptr, lengths, 1) != 1) break;
        bool answered = false;
        for (int tries = 0; tries < 20 && !answered; ++tries) {
            const int n = in.receive(fd, true);
            for (int k = 0; k < n; ++k) answered = answered || cseqNumber(in.received(k)) == FIRST_CSEQ + i;
        }
    }
    // Late replies of the warm-up are not counted below.
    while (in.receive(fd, false) > 0) {
    }

    std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
    std::vector<char> answered(static_cast<size_t>(total), 0);
    std::vector<uint32_t> latencies;
    latencies.reserve(static_cast<size_t>(count));

    const CostMeter meter(target.pid());
    const auto t0 = Clock::now();
    long next = warmup;
    long deadBefore = warmup;  // requests before this one were counted lost
    long inflight = 0;
    AdaptivePause pause;
    bool segmented = true;  // requests of one length go out in one segmented send
    auto lastReply = t0;
    while (next < total || inflight > 0) {
        const auto now = Clock::now();
        const bool timeUp = now - t0 > std::chrono::duration<double>(o.maxSeconds);
        while (!timeUp && inflight < window && next < total) {
            const int room = static_cast<int>(std::min<long>({window - inflight, total - next, BATCH}));
            bool same = true;
            for (int k = 0; k < room; ++k) {
                lengths[k] = write(next + k, out.buffer(k));
                same = same && lengths[k] == lengths[0];
            }
            int sent = segmented && same && room > 1 ? out.sendSegmented(fd, lengths[0], room) : 0;
            if (sent == 0 && segmented && same && room > 1 && errno != EAGAIN && errno != ENOBUFS) {
                segmented = false;  // a kernel without it: one datagram per message from now on
            }
            if (sent == 0) sent = out.send(fd, nullptr, lengths, room);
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
        const long before = inflight;
        pause.sleep();
        long got = 0;
        for (int n; inflight > 0 && (n = in.receive(fd, false)) > 0;) {
            const auto arrived = Clock::now();
            for (int k = 0; k < n; ++k) {
                const long seq = cseqNumber(in.received(k)) - FIRST_CSEQ;
                if (seq < deadBefore || seq >= next || answered[static_cast<size_t>(seq)]) continue;
                answered[static_cast<size_t>(seq)] = 1;
                --inflight;
                ++r.replies;
                ++got;
                if (in.received(k).substr(0, expected.size()) != expected) ++r.wrong;
                latencies.push_back(nanoseconds(arrived - sentAt[static_cast<size_t>(seq)]));
            }
            lastReply = arrived;
        }
        pause.adapt(before, got);
        if (got == 0 && Clock::now() - lastReply > std::chrono::seconds(1)) {
            // Nothing for a second: whatever is still out is lost.
            r.lost += inflight;
            inflight = 0;
            deadBefore = next;
            lastReply = Clock::now();
        }
    }
    r.seconds = secondsSince(t0);
    r.cost = meter.cost();
    r.latency = percentiles(latencies);
    ::close(fd);
    return r;
}

struct IdleRun {
    long replies = 0;
    long lost = 0;
    Cost cost;
    Percentiles latency;
};

// REGISTERs one at a time, each sent 1 ms after the reply to the one before,
// so that the program has gone to sleep and wakes for it, as a lightly loaded
// server does; the generator waits for each reply on its socket. A reply
// that has not come within 1 s counts lost.
IdleRun idleRun(Target& target, const Options& o, std::string_view expected) {
    IdleRun r;
    const int fd = openBatchSocket(o.ip);
    if (fd < 0) return r;
    const RegisterTemplate text(localPort(fd), "1000");
    Datagrams out;
    Datagrams in;
    std::vector<uint32_t> latencies;
    const CostMeter meter(target.pid());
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
                latencies.push_back(nanoseconds(arrived - sent));
            }
        }
        if (answered) ++r.replies; else ++r.lost;
    }
    r.cost = meter.cost();
    r.latency = percentiles(latencies);
    ::close(fd);
    return r;
}

const Costs FLOOD_COSTS("flood", "REGISTER flood", PER_1000_REQUESTS);
const Costs YARDSTICK_COSTS("yardstick", "C yardstick flood", PER_1000_REQUESTS, "c_", "its");

}  // namespace

bool floodScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: REGISTER flood (" << o.floodCount << " requests, window " << o.floodWindow << ", "
              << o.rounds << " rounds)" << std::endl;
    Rows rows = {{"flood.replies_per_s", "REGISTER flood: replies/s", "", "rps", ">= 0.8x batched"},
                 {"flood.p50_us", "REGISTER flood: latency p50", "us", "p50", ""},
                 {"flood.p99_us", "REGISTER flood: latency p99", "us", "p99", ""},
                 {"flood.lost", "REGISTER flood: lost", "", "lost", "0", false},
                 {"flood.wrong", "REGISTER flood: wrong replies", "", "wrong", "0", false}};
    FLOOD_COSTS.addProgramRows(rows, "<= 1.25x batched");
    rows.emplace_back("flood.generator_rps", "REGISTER flood: generator sent/s", "", "gen_rps", "");
    FLOOD_COSTS.addGeneratorRows(rows);
    if (!o.refgen.empty()) {
        rows.emplace_back("yardstick.replies_per_s", "C yardstick flood: replies/s", "", "c_rps", "");
        rows.emplace_back("yardstick.lost", "C yardstick flood: lost", "", "c_lost", "0", false);
        YARDSTICK_COSTS.addProgramRows(rows, "");
        YARDSTICK_COSTS.addGeneratorRows(rows);
        rows.emplace_back("flood.vs_yardstick", "REGISTER flood: loadgen/yardstick replies/s", "", "vs_c",
                          ">= 1 on the reflector", false);
    }
    return measureRows(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        const RegisterRun run = registerRun(t, o, o.floodCount, o.floodWindow, false, 2000, expectedReply(role));
        if (run.replies == 0) return std::nullopt;
        const double sent = static_cast<double>(run.sent);
        Figures f{{"rps", run.replies / run.seconds},
                  {"p50", run.latency.p50us},
                  {"p99", run.latency.p99us},
                  {"lost", static_cast<double>(run.lost)},
                  {"wrong", static_cast<double>(run.wrong)},
                  {"gen_rps", sent / run.seconds}};
        FLOOD_COSTS.addFigures(f, run.cost, run.cost.ownCpuMs, run.seconds, sent);
        if (!o.refgen.empty()) {
            const std::optional<YardstickRun> y = yardstickRun(t, o);
            if (!y) return std::nullopt;
            f["c_rps"] = y->rps;
            f["c_lost"] = static_cast<double>(y->lost);
            YARDSTICK_COSTS.addFigures(f, y->cost, y->ownCpuMs, y->seconds, static_cast<double>(y->replies + y->lost));
            f["vs_c"] = f["rps"] / y->rps;
        }
        return f;
    }, rows, report);
}

bool idleScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: REGISTERs one at a time on an idle program (" << o.idleCount << " requests, " << o.rounds
              << " rounds)" << std::endl;
    const Rows rows = {{"idle.rtt_p50_us", "idle REGISTER: round trip p50", "us", "p50", "no worse than baseline"},
                       {"idle.rtt_p99_us", "idle REGISTER: round trip p99", "us", "p99", ""},
                       {"idle.lost", "idle REGISTER: lost", "", "lost", "0", false},
                       {"idle.sleeps", "idle REGISTER: sleeps each", "", "sleeps", ""}};
    return measureRows(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        const IdleRun run = idleRun(t, o, expectedReply(role));
        if (run.replies == 0) return std::nullopt;
        const double requests = static_cast<double>(run.replies + run.lost);
        return Figures{{"p50", run.latency.p50us},
                       {"p99", run.latency.p99us},
                       {"lost", static_cast<double>(run.lost)},
                       {"sleeps", static_cast<double>(run.cost.sleeps) / requests}};
    }, rows, report);
}

bool registrationsScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: distinct registrations (" << o.registrations << " numbers)" << std::endl;
    const Rows rows = {{"registrations.count", "registrations: answered", "", "regs", "", false},
                       {"registrations.wrong", "registrations: wrong replies", "", "wrong", "0", false},
                       {"registrations.rss_bytes", "registrations: RSS growth/registration", "B", "rss", "<= 200 B",
                        false}};
    long logged = -1;
    Results res;
    const bool ok = measureRows(o, 1, [&](Target& t, Role role) -> std::optional<Figures> {
        const RegisterRun run = registerRun(t, o, o.registrations, o.regWindow, true, 0, expectedReply(role));
        if (run.replies == 0) return std::nullopt;
        if (role == SERVER) {
            t.stop();
            logged = t.newClients();
        }
        return Figures{{"regs", static_cast<double>(run.replies)},
                       {"wrong", static_cast<double>(run.wrong)},
                       {"rss", static_cast<double>(run.cost.rssAfter - run.cost.rssBefore) / static_cast<double>(run.replies)}};
    }, rows, report, &res);
    report.note("check: the server logged " + std::to_string(logged) + " \"New Client: \" lines for " +
                fmt(med(res[SERVER], "regs")) + " registrations");
    return ok;
}

}  // namespace loadgen
