// The registration storm: STORM_PHONES phones, a socket each, one REGISTER
// each, sent back to back; then every phone's answer is awaited together.

#include "Storm.h"

#include "Proc.h"
#include "Sockets.h"
#include "Texts.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

namespace loadgen {

namespace {

// How long the phones wait for their answers: a phone sends its REGISTER
// again after 500 ms (RFC 3261's T1), so what comes later than that has
// been a retransmission's worth late.
constexpr auto ANSWER_WAIT = std::chrono::milliseconds(500);

struct StormRun {
    long answered = 0;
    long wrong = 0;
    double sendMs = 0;    // from the first REGISTER sent to the last
    double answerMs = 0;  // from the first REGISTER sent to the last answer
};

// Room for the phones' sockets.
bool allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

std::optional<StormRun> stormRun(const Target& t, const Options& o, std::string_view expected) {
    if (!allowDescriptors(STORM_PHONES + 256)) {
        std::cerr << "loadgen: no room for " << STORM_PHONES << " sockets" << std::endl;
        return std::nullopt;
    }
    std::vector<int> fds;
    std::vector<std::string> texts;
    struct Close {
        std::vector<int>& fds;
        ~Close() {
            for (const int fd : fds) ::close(fd);
        }
    } closeAll{fds};
    for (int i = 0; i < STORM_PHONES; ++i) {
        uint16_t port = 0;
        const int fd = korvalin_test::bindUdpSocket(port, o.ip.c_str());
        if (fd < 0) return std::nullopt;
        fds.push_back(fd);
        texts.push_back(registerText(port, std::to_string(40000 + i), 1));
    }
    // Connected, a socket's send skips the route lookup of a sendto: the
    // storm goes out faster.
    const sockaddr_in& to = t.address();
    for (const int fd : fds) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return std::nullopt;
    }
    // Two threads send half each, as two cores allow.
    const auto begin = Clock::now();
    auto sendRange = [&fds, &texts](size_t from, size_t end) {
        for (size_t i = from; i < end; ++i) ::send(fds[i], texts[i].data(), texts[i].size(), 0);
    };
    std::thread other(sendRange, fds.size() / 2, fds.size());
    sendRange(0, fds.size() / 2);
    other.join();
    StormRun r;
    r.sendMs = secondsSince(begin) * 1000.0;

    std::vector<size_t> waiting(fds.size());
    for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
    std::vector<pollfd> polled;
    char buffer[4096];
    const auto deadline = begin + ANSWER_WAIT;
    while (!waiting.empty() && Clock::now() < deadline) {
        polled.clear();
        for (const size_t i : waiting) polled.push_back(pollfd{fds[i], POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        std::vector<size_t> still;
        for (size_t k = 0; k < polled.size(); ++k) {
            const ssize_t n = (polled[k].revents & POLLIN) != 0
                                  ? ::recv(polled[k].fd, buffer, sizeof(buffer), MSG_DONTWAIT)
                                  : -1;
            if (n < 0) {
                still.push_back(waiting[k]);
                continue;
            }
            if (std::string_view(buffer, static_cast<size_t>(n)).substr(0, expected.size()) == expected) {
                ++r.answered;
            } else {
                ++r.wrong;
            }
            r.answerMs = secondsSince(begin) * 1000.0;
        }
        waiting.swap(still);
    }
    return r;
}

}  // namespace

bool stormScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: registration storm (" << STORM_PHONES << " phones, one REGISTER each, " << o.rounds
              << " rounds)" << std::endl;
    Results res;
    const bool ok = measure(o, o.rounds, [&](Target& t, Role role) -> std::optional<Figures> {
        const std::optional<StormRun> run = stormRun(t, o, expectedReply(role));
        if (!run) return std::nullopt;
        return Figures{{"answered", static_cast<double>(run->answered)},
                       {"wrong", static_cast<double>(run->wrong)},
                       {"send_ms", run->sendMs},
                       {"answer_ms", run->answerMs}};
    }, res);
    const std::string all = std::to_string(STORM_PHONES);
    report.add("storm.answered", "storm: phones answered within 500 ms", "", res, "answered", all, false);
    report.add("storm.wrong", "storm: wrong replies", "", res, "wrong", "0", false);
    report.add("storm.send_ms", "storm: REGISTERs sent within", "ms", res, "send_ms", "<= 10 ms", false);
    report.add("storm.answer_ms", "storm: last answer after", "ms", res, "answer_ms", "", false);
    return ok;
}

}  // namespace loadgen
