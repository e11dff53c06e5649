// The passwords scenario (see Passwords.h).

#include "Passwords.h"

#include "Batch.h"
#include "DigestTexts.h"
#include "Proc.h"
#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"
#include "Texts.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

namespace loadgen {

namespace {

// The one number that gets a password in the registry, and the one that all three CPU floods
// register.
constexpr const char* NUMBER = "1000";
// Goes into the registry through addPasswords and into ha1 below. The two must agree, or the
// authenticated flood would not get its 200s.
constexpr const char* PASSWORD = "loadgen-password";

// Writes request i into out (SLOT bytes); returns its length.
using Writer = std::function<size_t(long i, char* out)>;

// The replies include the wrong ones. Requests still in flight when the time bound ends the run
// are in neither replies nor lost, so those two need not add up to sent.
struct FloodRun {
    long sent = 0;
    long replies = 0;
    long wrong = 0;
    long lost = 0;
    double seconds = 0;
    Cost cost;
};

// count requests with at most window in flight, each reply counted by its
// start; whatever is still out after 1 s without a reply is lost. Bounded by
// o.maxSeconds.
FloodRun flood(int fd, pid_t pid, const Options& o, long count, int window, const Writer& write,
               std::string_view expected) {
    // The socket must already be connected, since the requests are sent without an address.
    // Replies are not matched to their requests: each datagram that arrives counts as one reply.
    FloodRun r;
    Datagrams out;
    Datagrams in;
    size_t lengths[BATCH];
    const CostMeter meter(pid);
    const auto t0 = Clock::now();
    auto lastReply = t0;
    long inflight = 0;
    long next = 0;
    while ((next < count || inflight > 0) && secondsSince(t0) < o.maxSeconds) {
        while (inflight < window && next < count) {
            // The batch is the smallest of the free window, the requests left and BATCH. With a
            // window of 64, 50 in flight and 1000 left, that is 14, or BATCH if it is smaller.
            const int room = static_cast<int>(std::min<long>({window - inflight, count - next, BATCH}));
            for (int k = 0; k < room; ++k) lengths[k] = write(next + k, out.buffer(k));
            // The send may take fewer than room. Only those taken advance next, so the others are
            // written again later under the same index, and a Writer must give the same request
            // for the same i. When none is taken, the loop goes on to read replies before it tries
            // again.
            const int sent = out.send(fd, nullptr, lengths, room);
            if (sent == 0) break;
            next += sent;
            inflight += sent;
            r.sent += sent;
        }
        const int n = in.receive(fd, true);
        for (int k = 0; k < n; ++k) {
            ++r.replies;
            if (in.received(k).substr(0, expected.size()) != expected) ++r.wrong;
        }
        // Late replies to requests already counted lost can arrive as well. With 3 in flight and 5
        // datagrams read, the difference is -2, and a negative count would let more than window
        // requests out.
        inflight = std::max<long>(0, inflight - n);
        if (n > 0) {
            lastReply = Clock::now();
        } else if (Clock::now() - lastReply > std::chrono::seconds(1)) {
            // Giving up on these empties the window, so that the flood can send again, or end when
            // nothing is left to send.
            r.lost += inflight;
            inflight = 0;
            lastReply = Clock::now();
        }
    }
    r.seconds = secondsSince(t0);
    r.cost = meter.cost();
    return r;
}

// A server on a free port of o.ip, with a fresh copy of the registry file
// (its password, no registration) when pristine is not empty.
std::unique_ptr<korvalin_test::ServerProcess> startServer(const Options& o, const std::string& pristine,
                                                         sockaddr_in& to) {
    // Numbers the copies registry.db.1, registry.db.2 and so on, so that no server starts from a
    // file that an earlier one has written to. copy_file would also fail on a name that exists.
    static int copies = 0;
    std::vector<std::string> lines;
    std::string file;
    if (!pristine.empty()) {
        file = pristine + "." + std::to_string(++copies);
        std::error_code error;
        std::filesystem::copy_file(pristine, file, error);
        if (error) {
            std::cerr << "loadgen: cannot copy " << pristine << ": " << error.message() << std::endl;
            return nullptr;
        }
        // The count of 1 fits the single number that passwordsScenario adds; adding another there
        // means changing this line.
        lines = {"Registrations restored: 0", "Authentication: on (1 number with a password)"};
    }
    lines.insert(lines.end(), korvalin_test::CONSOLE_START_LINES.begin(), korvalin_test::CONSOLE_START_LINES.end());
    // The arguments are built in a callback because the port is known only once the launcher has
    // chosen it.
    korvalin_test::LaunchedServer launched = korvalin_test::launchServer(
        o.server,
        [&](uint16_t port) {
            std::vector<std::string> args{"-i", o.ip, "-p", std::to_string(port)};
            if (!file.empty()) args.insert(args.end(), {"-r", file});
            return args;
        },
        lines, std::chrono::seconds(10));
    if (!launched.process) {
        std::cerr << "loadgen: could not start " << o.server << ": " << launched.error << std::endl;
        return nullptr;
    }
    // 1 MiB, since nothing here reads the server's output while a flood is running; takeOut is
    // called only afterwards.
    launched.process->setOutputPipeSize(1 << 20);
    // Set only on success, so callers look at the returned pointer before they use the address.
    to = korvalin_test::udpAddress(launched.port, o.ip.c_str());
    return std::move(launched.process);
}

// A socket connected to the server.
int connectedSocket(const Options& o, const sockaddr_in& to) {
    // Connecting is what lets flood send with a null address. The caller owns the descriptor and
    // closes it; -1 or another negative value means there is none.
    const int fd = openBatchSocket(o.ip);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Puts the line just ahead of Content-Length, and so among the headers. The text must contain that
// header: without it find returns npos, and insert throws.
std::string withLine(const std::string& text, const std::string& line) {
    std::string copy = text;
    copy.insert(copy.find("Content-Length:"), line + "\r\n");
    return copy;
}

// Cuts the text to SLOT, the size of one datagram's buffer, and sets length to the bytes copied.
// No terminating zero is written.
void copyInto(const std::string& text, char* out, size_t& length) {
    length = std::min(text.size(), SLOT);
    std::memcpy(out, text.data(), length);
}

// One flood on a fresh server; its CPU per request in microseconds.
std::optional<double> floodCpu(const Options& o, const std::string& file, long count,
                               const std::function<Writer(int fd, uint16_t port)>& writer,
                               std::string_view expected, const char* name) {
    // Each call has its own server, so registrations from one flood do not carry over into the
    // next.
    sockaddr_in to{};
    auto server = startServer(o, file, to);
    if (!server) return std::nullopt;
    const int fd = connectedSocket(o, to);
    if (fd < 0) return std::nullopt;
    // Made before flood starts its CostMeter, so the challenge that authWriter fetches here is not
    // in the measured cost.
    const Writer write = writer(fd, localPort(fd));
    const FloodRun run = flood(fd, server->pid(), o, count, o.floodWindow, write, expected);
    ::close(fd);
    server->takeOut();
    server->stop(std::chrono::seconds(10));
    std::cerr << "loadgen: " << name << ": " << run.replies << " replies, " << run.wrong << " wrong, " << run.lost
              << " lost in " << run.seconds << " s" << std::endl;
    // Lost requests alone do not fail the run, but a single wrong reply does, because the figure
    // would then mix two kinds of work.
    if (run.replies == 0 || run.wrong > 0) return std::nullopt;
    // Divided by the requests sent, not by the replies: 3000 ms of CPU for 300000 requests is 3000
    // * 1000 / 300000 = 10 us each.
    return ticksToMs(run.cost.cpuTicks) * 1000.0 / static_cast<double>(run.sent);
}

}  // namespace

// Runs one process per number, in turn, and stops at the first that fails; the numbers added
// before it stay in the file.
bool addPasswords(const std::string& server, const std::string& file, const std::vector<std::string>& numbers,
                  const std::string& password) {
    for (const std::string& number : numbers) {
        // The words after the script become $0 to $3, so the shell does not parse the password or
        // the paths as code. The pipeline's status is that of its last command, the server, and
        // this is what the check below sees.
        korvalin_test::ServerProcess add("/bin/sh", {"-c", "printf '%s\\n' \"$0\" | \"$1\" -r \"$2\" --add-user \"$3\"",
                                                     password, server, file, number});
        if (add.wait(std::chrono::seconds(20)).status != 0) return false;
    }
    return true;
}

// Runs three CPU floods per round, each on a fresh server, then measures memory growth on one more
// server that takes two floods in a row.
bool passwordsScenario(const Options& o, Report& report) {
    std::cerr << "loadgen: passwords (" << o.floodCount << " requests a flood, " << o.rounds << " rounds)"
              << std::endl;
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/korvalin-loadgen-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    const std::string folder = pattern;
    const std::string file = folder + "/registry.db";
    if (!addPasswords(o.server, file, {NUMBER}, PASSWORD)) {
        std::filesystem::remove_all(folder);
        return false;
    }
    // Both hashes are the same for every request, so they are computed once. The realm and the URI
    // must be those in the Authorization line below, or the server would work out another
    // response.
    const std::string ha1 = korvalin_test::md5Hex(std::string(NUMBER) + ":" + korvalin_test::TEST_REALM + ":" + PASSWORD);
    const std::string ha2 = korvalin_test::md5Hex("REGISTER:sip:127.0.0.1");
    // Request i carries FIRST_CSEQ + i, which keeps the number at seven digits and above the CSeq
    // 1 used to fetch the nonce.
    constexpr long FIRST_CSEQ = 1000000;

    // Serves both the plain and the 401 flood: the requests are alike and only the server's
    // registry differs, so their ratio shows what the challenge costs. The template is shared
    // because the returned function outlives this call and may be copied.
    const auto plainWriter = [](int, uint16_t port) -> Writer {
        auto text = std::make_shared<RegisterTemplate>(port, NUMBER);
        return [text](long i, char* out) { return text->write(FIRST_CSEQ + i, out); };
    };
    const auto authWriter = [&](int fd, uint16_t port) -> Writer {
        // The nonce of one challenge, then every request answers it with
        // the next count, as a phone that caches its credentials does.
        Datagrams in;
        const std::string first = registerText(port, NUMBER, 1);
        ::send(fd, first.data(), first.size(), 0);
        std::string nonce;
        for (int tries = 0; tries < 20 && nonce.empty(); ++tries) {
            const int n = in.receive(fd, true);
            for (int k = 0; k < n; ++k) nonce = korvalin_test::challengeNonce(std::string(in.received(k)));
        }
        // Captures by value, since the function is used after authWriter has returned.
        return [port, nonce, ha1, ha2](long i, char* out) {
            char nc[16];
            // Eight hex digits counted from 1: i = 0 gives 00000001 and i = 15 gives 00000010.
            // Taken from i, the count stays the same when a request that was not sent is written
            // again.
            std::snprintf(nc, sizeof(nc), "%08lx", static_cast<unsigned long>(i + 1));
            // The nonce, count, cnonce and qop hashed here are repeated in the header below; a
            // change to one place needs the same change in the other.
            const std::string response =
                korvalin_test::md5Hex(ha1 + ":" + nonce + ":" + nc + ":0a4f113b:auth:" + ha2);
            const std::string line = "Authorization: Digest username=\"" + std::string(NUMBER) +
                                     "\", realm=\"KorvalinVoIP\", nonce=\"" + nonce +
                                     "\", uri=\"sip:127.0.0.1\", response=\"" + response +
                                     "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\"";
            size_t length = 0;
            copyInto(withLine(registerText(port, NUMBER, FIRST_CSEQ + i), line), out, length);
            return length;
        };
    };

    Results res;
    bool ok = true;
    // The three floods of a round run one after the other, so each ratio compares figures taken
    // close together. The first flood that fails ends the rounds.
    for (int round = 0; round < o.rounds && ok; ++round) {
        const auto plain = floodCpu(o, "", o.floodCount, plainWriter, "SIP/2.0 200 OK", "plain refresh flood");
        const auto challenge =
            floodCpu(o, file, o.floodCount, plainWriter, "SIP/2.0 401 Unauthorized", "401 flood");
        const auto authenticated =
            floodCpu(o, file, o.floodCount, authWriter, "SIP/2.0 200 OK", "authenticated refresh flood");
        // Tests that each figure is there, not that it differs from zero.
        ok = plain && challenge && authenticated;
        if (!ok) break;
        res[SERVER]["plain"].push_back(*plain);
        res[SERVER]["challenge"].push_back(*challenge);
        res[SERVER]["auth"].push_back(*authenticated);
        // Taken within the round, not from the medians: 12 us against 10 us gives 1.2.
        res[SERVER]["challenge_ratio"].push_back(*challenge / *plain);
        res[SERVER]["auth_ratio"].push_back(*authenticated / *plain);
    }

    // Memory: fresh numbers, then fresh Call-IDs, all challenged.
    if (ok) {
        // One server takes both floods, so that each RSS reading can be compared with the one
        // before.
        sockaddr_in to{};
        auto server = startServer(o, file, to);
        const int fd = server ? connectedSocket(o, to) : -1;
        ok = fd >= 0;
        if (ok) {
            const uint16_t port = localPort(fd);
            // Three times the registrations setting for each of the two floods: 300000 requests by
            // default.
            const long count = o.registrations * 3;
            const long rssStart = rssBytes(server->pid());
            // Each request names a number not used before, from 200000 up, so anything the server
            // kept per challenged number would show as growth.
            const FloodRun registers = flood(fd, server->pid(), o, count, o.regWindow, [port](long i, char* out) {
                size_t length = 0;
                copyInto(registerText(port, std::to_string(200000 + i), i + 1), out, length);
                return length;
            }, "SIP/2.0 401 Unauthorized");
            server->takeOut();
            const long rssRegisters = rssBytes(server->pid());
            // Here the caller stays the same and the Call-ID is new each time, which shows what
            // would be kept per challenged call.
            const FloodRun invites = flood(fd, server->pid(), o, count, o.regWindow, [port](long i, char* out) {
                const korvalin_test::Call call{"lgauth-" + std::to_string(i), NUMBER, "2000", port, 0};
                size_t length = 0;
                copyInto(korvalin_test::invite(call, ""), out, length);
                return length;
            }, "SIP/2.0 407 Proxy Authentication Required");
            server->takeOut();
            const long rssInvites = rssBytes(server->pid());
            ::close(fd);
            server->stop(std::chrono::seconds(10));
            std::cerr << "loadgen: " << registers.replies << " REGISTERs (" << registers.wrong << " wrong), "
                      << invites.replies << " INVITEs (" << invites.wrong << " wrong); RSS " << rssStart << " -> "
                      << rssRegisters << " -> " << rssInvites << " bytes" << std::endl;
            res[SERVER]["challenged_registers"].push_back(static_cast<double>(registers.replies));
            res[SERVER]["challenged_invites"].push_back(static_cast<double>(invites.replies));
            // Each flood is charged only with its own growth, as the INVITEs start from the
            // reading after the REGISTERs. From 20971520 to 21495808 bytes is 524288, or 512 KiB.
            res[SERVER]["rss_registers_kib"].push_back((rssRegisters - rssStart) / 1024.0);
            res[SERVER]["rss_invites_kib"].push_back((rssInvites - rssRegisters) / 1024.0);
            // Growth does not decide the result, nor do lost requests; only a wrong reply makes
            // the scenario fail here.
            ok = registers.wrong == 0 && invites.wrong == 0;
        }
    }
    // Comes after the last server has been stopped, and takes the registry and all its numbered
    // copies with it.
    std::filesystem::remove_all(folder);

    // The rows are added even after a failure, from whatever figures were gathered until then; the
    // return value tells whether the scenario went through.
    report.add("passwords.plain_cpu_us", "plain refresh flood: CPU/request", "us", res, "plain", "", false);
    report.add("passwords.challenge_cpu_us", "401 flood: CPU/request", "us", res, "challenge", "", false);
    report.add("passwords.auth_cpu_us", "authenticated refresh flood: CPU/request", "us", res, "auth", "", false);
    report.add("passwords.challenge_ratio", "401 flood / plain refresh flood, CPU", "", res, "challenge_ratio",
               "<= 1.3", false);
    report.add("passwords.auth_ratio", "authenticated refreshes / plain refresh flood, CPU", "", res, "auth_ratio",
               "<= 1.5", false);
    report.add("passwords.challenged_registers", "REGISTERs of fresh numbers answered 401", "", res,
               "challenged_registers", "", false);
    report.add("passwords.rss_registers_kib", "RSS growth over them", "KiB", res, "rss_registers_kib", "flat", false);
    report.add("passwords.challenged_invites", "INVITEs of fresh Call-IDs answered 407", "", res,
               "challenged_invites", "", false);
    report.add("passwords.rss_invites_kib", "RSS growth over them", "KiB", res, "rss_invites_kib", "flat", false);
    return ok;
}

}  // namespace loadgen
