// libFuzzer target: the whole message path of the server, without the socket.
// One input is a sequence of datagrams from a few fake phones, each handled as
// the receiver thread handles it: factory, then RequestHandler::handle with a
// capturing OnHandledEvent. Registrations and sessions build up from one
// datagram to the next, so calls can be set up, relayed and torn down within
// one input.
//
// Input format: datagrams separated by "~~~". The first datagram comes from
// source 0; each later one starts with one selector byte (taken modulo the
// number of sources) and an optional "\n" after it, which are not part of the
// datagram. A plain SIP message is thus one datagram from source 0, and a seed
// file can be written as text:
//
//   REGISTER sip:10.0.0.254 SIP/2.0\r\n ... \r\n
//   ~~~1
//   REGISTER sip:10.0.0.254 SIP/2.0\r\n ... \r\n
//
// A datagram longer than the receive buffer is cut to its first 2048 bytes, as
// the endpoint receives it. The rest of the selector byte (divided by the
// number of sources) moves the handler's clock on by that many minutes before
// the datagram, followed by a tick, so that registrations lapse between
// datagrams.

#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/Digest.h"
#include "korvalin/voip/sip/MessageFactory.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

using KORVALIN::VOIP::HANDLERS::RequestHandler;
using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::Session;
using KORVALIN::VOIP::SIP::SipMessageFactory;

namespace {

constexpr std::string_view SEPARATOR = "~~~";
constexpr size_t DATAGRAM_LIMIT = 2048;
constexpr int SERVER_PORT = 5060;
constexpr const char* SERVER_IP = "10.0.0.254";

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ::inet_addr(ip);
    return a;
}

// Two phones on their own hosts, a second phone on the host of the second, and
// one more: enough to register, call, re-register from elsewhere and unregister
// from a stranger's address.
const std::array<sockaddr_in, 4> SOURCES = {
    address("10.0.0.1", 5060),
    address("10.0.0.2", 5060),
    address("10.0.0.2", 5070),
    address("10.0.0.3", 40000),
};

bool isSource(const sockaddr_in& a) {
    for (const sockaddr_in& s : SOURCES) {
        if (a.sin_family == s.sin_family && a.sin_port == s.sin_port &&
            a.sin_addr.s_addr == s.sin_addr.s_addr) {
            return true;
        }
    }
    return false;
}

// What the handler sent for one datagram or tick: the one reply or relay,
// and besides it the NOTIFYs the server sends its subscribers on its own.
struct Sent {
    int calls = 0;
    sockaddr_in dest{};
    std::string text;
    int notifies = 0;
};

// A NOTIFY of the server's own: its From line carries a subscription's tag.
bool isOwnNotify(const SipMessage& message) {
    return message.type() == "NOTIFY" && message.from().find(";tag=ntf-") != std::string_view::npos;
}

// text without the spaces and tabs around it, as the server reads a value.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// An answer to a NOTIFY: a response whose CSeq line names the method NOTIFY
// after its number.
bool answersNotify(const SipMessage& message) {
    if (message.type().compare(0, 8, "SIP/2.0 ") != 0) {
        return false;
    }
    const std::string_view cSeq = SipMessage::valueOf(message.cSeq());
    const size_t blank = cSeq.find_first_of(" \t");
    return blank != std::string_view::npos && trimBlanks(cSeq.substr(blank)) == "NOTIFY";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The handlers log every event; keep the fuzzer fast and its output clean.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The tags of the replies come from a sequence of this thread; start
    // every input alike, so that a reported input reproduces.
    KORVALIN::UTILS::IDGen::seed(1);

    Sent sent;
    // The From lines of the server's own NOTIFYs sent so far.
    std::set<std::string> notifyFroms;
    SipMessageFactory factory;
    std::chrono::steady_clock::time_point now{};
    RequestHandler handler(
        SERVER_IP, SERVER_PORT,
        [&sent, &notifyFroms](const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr&) {
            check(message != nullptr, "a message is delivered");
            check(isSource(dest), "sent only to an address a datagram came from");
            if (isOwnNotify(*message)) {
                ++sent.notifies;
                notifyFroms.emplace(message->from());
                check(!message->headerLine("Subscription-State").empty(), "a NOTIFY says the subscription's state");
                return;
            }
            ++sent.calls;
            sent.dest = dest;
            sent.text = message->toString();
        },
        RequestHandler::Limits{}, [&now] { return now; });
    // An input that names a credentials line is handled with passwords on,
    // so that the digest parser and the gate see what the fuzzer makes: 100
    // has the password "pw100", 200 "pw200".
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    const bool passwords = whole.find("Authorization") != std::string_view::npos;
    if (passwords) {
        handler.usePasswords("KorvalinVoIP", {{"100", KORVALIN::VOIP::SIP::digestHa1("100", "KorvalinVoIP", "pw100")},
                                              {"200", KORVALIN::VOIP::SIP::digestHa1("200", "KorvalinVoIP", "pw200")}});
    }

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    size_t source = 0;
    bool first = true;
    while (pos <= input.size()) {
        if (!first) {
            if (pos == input.size()) {
                break;
            }
            const auto selector = static_cast<uint8_t>(input[pos]);
            source = selector % SOURCES.size();
            ++pos;
            if (const int minutes = selector / static_cast<int>(SOURCES.size())) {
                now += std::chrono::minutes(minutes);
                sent = Sent{};
                handler.onTick();
                check(sent.calls == 0, "a tick sends nothing but NOTIFYs");
            }
            if (pos < input.size() && input[pos] == '\n') {
                ++pos;
            }
        }
        first = false;
        const size_t end = input.find(SEPARATOR, pos);
        const size_t stop = end == std::string_view::npos ? input.size() : end;
        std::string datagram(input.substr(pos, stop - pos));
        pos = end == std::string_view::npos ? input.size() + 1 : end + SEPARATOR.size();
        if (datagram.size() > DATAGRAM_LIMIT) {
            datagram.resize(DATAGRAM_LIMIT);
        }

        const size_t received = datagram.size();
        sent = Sent{};
        auto message = factory.createMessage(std::move(datagram), SOURCES[source]);
        if (!message) {
            continue;
        }
        const std::string callID = (*message)->getCallID();
        const bool isRegister = (*message)->getType() == "REGISTER";
        // From whatever address it comes, and whatever became of the
        // subscription: the subscriber's answers stay at the server.
        const bool answersOurNotify =
            answersNotify(**message) && notifyFroms.count(std::string((*message)->from())) != 0;
        handler.handle(std::move(*message));
        check(!answersOurNotify || (sent.calls == 0 && sent.notifies == 0),
              "an answer to a NOTIFY of the server's is neither relayed nor answered, and draws no NOTIFY");

        // A session under the message's call ID is whole: filed under its own
        // call ID, with its caller, and connected only with a callee.
        if (const auto session = handler.getSession(callID)) {
            check(*session != nullptr, "a session is stored");
            check((*session)->getCallID() == callID, "a session is filed under its call ID");
            check((*session)->getSrc() != nullptr, "a session has its caller");
            check((*session)->getState() != Session::State::Connected || (*session)->getDest() != nullptr,
                  "a connected session has its callee");
        }

        check(sent.calls <= 1, "at most one datagram besides NOTIFYs sent per datagram received");
        if (sent.calls == 1) {
            check(!sent.text.empty(), "a sent text is never empty");
            const sockaddr_in& from = SOURCES[source];
            check(!isRegister || (sent.dest.sin_port == from.sin_port &&
                                  sent.dest.sin_addr.s_addr == from.sin_addr.s_addr),
                  "a REGISTER is answered at its sender");
            // A reply or relay adds a few header parameters and at most one
            // server Contact line built from a number of the message.
            check(sent.text.size() <= 2 * received + 256, "sent text stays in proportion");
        }
    }
    return 0;
}
