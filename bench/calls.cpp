// Whole calls through the handler, from the caller's INVITE to the 200 OK of
// its BYE: a call to a number on three devices against a call to a group of
// three members, each on one device. Both ring three devices, hear three
// 180s, take the first device's 200, cancel the other two (their 200s to the
// CANCEL and 487s, which the server ACKs), relay the caller's ACK and BYE
// and the BYE's 200: the same messages in and out, so that what a group adds
// to a call is the difference of the two.
//
// Each iteration is a call of its own Call-ID; the texts are made before the
// measured call. An instruction count of the calls alone:
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*placeCall*' calls_bench --benchmark_min_time=0.5

#include "DigestTexts.h"
#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/handlers/Routing.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageFactory.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using KORVALIN::VOIP::HANDLERS::RequestHandler;
using KORVALIN::VOIP::HANDLERS::Routing;
using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;

const std::string SERVER = "192.168.1.10";

sockaddr_in address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr(ip.c_str());
    a.sin_port = htons(port);
    return a;
}

struct Phone {
    std::string number;
    std::string ip;
    uint16_t port;
    sockaddr_in at() const { return address(ip, port); }
    std::string hostPort() const { return ip + ":" + std::to_string(port); }
};

const Phone CALLER{"200", "192.168.1.22", 5064};

// A REGISTER of the phone; credentials: an Authorization line with its CRLF.
std::string registerOf(const Phone& phone, int cseq = 1, const std::string& credentials = "") {
    return "REGISTER sip:" + SERVER + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + phone.hostPort() + ";rport;branch=z9hG4bK-reg-" + phone.ip + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + phone.number + "@" + SERVER + ">;tag=r" + std::to_string(phone.port) + "\r\n"
           "To: <sip:" + phone.number + "@" + SERVER + ">\r\n"
           "Call-ID: reg-" + phone.ip + "\r\n"
           "CSeq: " + std::to_string(cseq) + " REGISTER\r\n"
           "Contact: <sip:" + phone.number + "@" + phone.hostPort() + ";transport=udp>;expires=3600\r\n" +
           credentials + "Content-Length: 0\r\n"
           "\r\n";
}

const std::string SDP =
    "v=0\r\n"
    "o=200 1717171717 1717171717 IN IP4 192.168.1.22\r\n"
    "s=Talk\r\n"
    "c=IN IP4 192.168.1.22\r\n"
    "t=0 0\r\n"
    "m=audio 40012 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=sendrecv\r\n";

// The datagrams of one call to `called`, answered by devices[0], in the
// order they arrive, each with the phone it comes from.
// credentials: the INVITE's Proxy-Authorization line with its CRLF.
std::vector<std::pair<std::string, sockaddr_in>> callTexts(const std::string& id, const std::string& called,
                                                           const std::array<Phone, 3>& devices,
                                                           const std::string& credentials) {
    const std::string via = "Via: SIP/2.0/UDP " + CALLER.hostPort() + ";rport;branch=z9hG4bK-" + id + "-";
    const std::string from = "From: <sip:200@" + SERVER + ">;tag=c" + id + "\r\n";
    const std::string to = "To: <sip:" + called + "@" + SERVER + ">";
    const std::string callId = "Call-ID: " + id + "@192.168.1.22\r\n";
    const auto tagOf = [&](const Phone& device) { return ";tag=d" + std::to_string(device.port) + id + "\r\n"; };
    const auto request = [&](const std::string& method, const std::string& cseq, const std::string& branch,
                             const std::string& toTag, const std::string& body) {
        return method + " sip:" + called + "@" + SERVER + " SIP/2.0\r\n" + via + branch + "\r\n" +
               "Max-Forwards: 70\r\n" + from + to + toTag + "\r\n" + callId + "CSeq: " +
               cseq + "\r\nContact: <sip:200@" + CALLER.hostPort() + ">\r\n" +
               (method == "INVITE" ? credentials : std::string()) +
               (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto response = [&](const Phone& device, const std::string& status, const std::string& cseq,
                              const std::string& branch, const std::string& body) {
        return "SIP/2.0 " + status + "\r\n" + via + branch + ";received=192.168.1.22\r\n" + from + to +
               tagOf(device) + callId + "CSeq: " + cseq + "\r\nContact: <sip:" + device.number + "@" +
               device.hostPort() + ">\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<std::pair<std::string, sockaddr_in>> texts;
    texts.emplace_back(request("INVITE", "1 INVITE", "1", "", SDP), CALLER.at());
    for (const Phone& device : devices) {
        texts.emplace_back(response(device, "180 Ringing", "1 INVITE", "1", ""), device.at());
    }
    texts.emplace_back(response(devices[0], "200 OK", "1 INVITE", "1", SDP), devices[0].at());
    for (size_t i = 1; i < devices.size(); ++i) {
        texts.emplace_back(response(devices[i], "200 OK", "1 CANCEL", "1", ""), devices[i].at());
        texts.emplace_back(response(devices[i], "487 Request Terminated", "1 INVITE", "1", ""), devices[i].at());
    }
    const std::string answered = tagOf(devices[0]);
    const std::string toTag = answered.substr(0, answered.size() - 2);
    texts.emplace_back(request("ACK", "1 ACK", "1", toTag, ""), CALLER.at());
    texts.emplace_back(request("BYE", "2 BYE", "2", toTag, ""), CALLER.at());
    texts.emplace_back(response(devices[0], "200 OK", "2 BYE", "2", ""), devices[0].at());
    return texts;
}

class QuietCout {
public:
    QuietCout() : _old(std::cout.rdbuf(_sink.rdbuf())) {}
    ~QuietCout() { std::cout.rdbuf(_old); }
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;

private:
    std::ostringstream _sink;
    std::streambuf* _old;
};

struct Server {
    long sends = 0;
    std::string lastText;
    // CALLS_DEBUG set: each message in and out named on standard error.
    const bool debug = std::getenv("CALLS_DEBUG") != nullptr;
    RequestHandler handler{SERVER, 5060,
                           [this](const sockaddr_in&, std::shared_ptr<SipMessage> message, const in_addr&) {
                               benchmark::DoNotOptimize(message->text().data());
                               if (keepText) {
                                   lastText.assign(message->text());
                               }
                               if (debug) {
                                   std::cerr << "  out: " << message->text().substr(0, message->text().find('\r')) << "\n";
                               }
                               ++sends;
                           }};
    SipMessageFactory factory;
    bool keepText = true;

    // Every number has a password (a number's several devices are its
    // owner's, proven by it).
    void usePasswords(const std::vector<std::string>& numbers) {
        KORVALIN::VOIP::HANDLERS::Authenticator::Accounts accounts;
        for (const std::string& number : numbers) {
            accounts.emplace(number, korvalin_test::md5Hex(number + ":" + korvalin_test::TEST_REALM + ":pw" + number));
        }
        handler.usePasswords(korvalin_test::TEST_REALM, std::move(accounts));
    }

    // The phone registered, through the challenge when its number has a
    // password.
    void enroll(const Phone& phone) {
        receive(registerOf(phone), phone.at());
        if (lastText.rfind("SIP/2.0 401 ", 0) == 0) {
            const std::string credentials =
                "Authorization: " +
                korvalin_test::digestValue(korvalin_test::DigestAnswer{
                    phone.number, "pw" + phone.number, "REGISTER", "sip:" + SERVER,
                    korvalin_test::challengeNonce(lastText)}) +
                "\r\n";
            receive(registerOf(phone, 2, credentials), phone.at());
        }
    }

    void receive(const std::string& text, const sockaddr_in& from) {
        if (auto message = factory.createMessage(std::string(text), from)) {
            handler.handle(std::move(*message));
        }
    }
};

// Out of line, so that an instruction count takes the calls alone.
[[gnu::noinline]] void placeCall(Server& server, const std::vector<std::pair<std::string, sockaddr_in>>& texts) {
    for (const auto& [text, from] : texts) {
        if (server.debug) {
            std::cerr << "in: " << text.substr(0, text.find('\r')) << "\n";
        }
        server.receive(text, from);
    }
}

// 0: number 100 on three devices; 1: group 600 of 101, 102 and 103, each on
// one device.
void BM_WholeCall(benchmark::State& state) {
    const bool group = state.range(0) == 1;
    const std::array<Phone, 3> devices{Phone{group ? "101" : "100", "192.168.1.31", 5060},
                                       Phone{group ? "102" : "100", "192.168.1.32", 5060},
                                       Phone{group ? "103" : "100", "192.168.1.33", 5060}};
    Server server;
    std::optional<QuietCout> quiet;
    if (!server.debug) {
        quiet.emplace();
    }
    server.usePasswords({"100", "101", "102", "103", "200"});
    server.enroll(CALLER);
    for (const Phone& device : devices) {
        server.enroll(device);
    }
    // One challenge for every call: each INVITE answers it with the next
    // nonce count.
    const std::string called = group ? "600" : "100";
    server.receive(callTexts("challenge", called, devices, "")[0].first, CALLER.at());
    const std::string nonce = korvalin_test::challengeNonce(server.lastText);
    server.keepText = false;
    if (group) {
        server.handler.useRouting({{"600", Routing::Group{{"101", "102", "103"}, std::chrono::seconds(0)}}}, {});
    }
    long calls = 0;
    long before = server.sends;
    for (auto _ : state) {
        state.PauseTiming();
        char nc[17];
        std::snprintf(nc, sizeof(nc), "%08lx", ++calls);
        const std::string credentials =
            "Proxy-Authorization: " +
            korvalin_test::digestValue(korvalin_test::DigestAnswer{"200", "pw200", "INVITE",
                                                                   "sip:" + called + "@" + SERVER, nonce,
                                                                   korvalin_test::TEST_REALM, nc}) +
            "\r\n";
        const auto texts = callTexts("call" + std::to_string(calls), called, devices, credentials);
        before = server.sends;
        state.ResumeTiming();
        placeCall(server, texts);
    }
    // Out: 3 INVITEs, 3 180s, the 200, 2 CANCELs, 2 ACKs of the 487s, the
    // caller's ACK, the BYE and its 200.
    state.counters["sent_per_call"] = static_cast<double>(server.sends - before);
    if (server.sends - before != 14) {
        state.SkipWithError("the call did not go as a call of three devices goes");
    }
}
BENCHMARK(BM_WholeCall)->ArgName("group")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
