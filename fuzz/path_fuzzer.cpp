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
// datagrams (and a fork's timers run: one minute ends its unanswered
// branches and its lingering, three a ringing branch).
//
// A credentials line (Authorization or Proxy-Authorization) whose nonce is
// "?" is completed as a phone with the number's password completes it: the
// nonce of the last challenge the server sent, and the response for the
// line's username, realm, uri, qop, nc and cnonce, the request's method and
// the password "pw" + username. So an input can register a number's devices
// and place calls through the challenges, and reach the forks: a request to
// a number with several devices goes to each of them, and their answers are
// merged into what the caller hears.
//
// Strangers to a call: while a call's session is open, its parties are the
// address that sent the INVITE that made it, the caller's device as the
// session names it, and every address the server sent one of the call's
// requests to (the devices the INVITE went to, and later targets). A message
// of the call (any but a REGISTER, SUBSCRIBE, PUBLISH, OPTIONS or an answer
// to a NOTIFY, and without credentials, which the gate counts) from an
// address that is none of them, and whose REGISTER for neither of the call's
// numbers was ever answered 200, is a stranger's. It reaches no one: at most
// an answer goes back to it, no NOTIFY follows, and the session stays as it
// was. Nor does it change where anything goes later: an input with such
// datagrams is run a second time without them (the ticks before them still
// run), and every step must send the same, to the same addresses, as in the
// first pass.

#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/handlers/Forks.h"
#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/Digest.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/sip/SipText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using KORVALIN::VOIP::HANDLERS::Forks;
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

// What the handler sent for one datagram or tick: the reply or relay (for a
// forked request, one to each device; for an answer of a device, the
// server's CANCELs and ACKs too), and besides them the NOTIFYs the server
// sends its subscribers on its own.
struct Datagram {
    sockaddr_in dest{};
    std::string text;
};
struct Sent {
    int calls = 0;
    int notifies = 0;
    std::vector<Datagram> all;
};

namespace TEXT = KORVALIN::VOIP::SIP::TEXT;

std::string_view startLineOf(std::string_view text) { return text.substr(0, text.find("\r\n")); }

// The value of the first header line called name (exact case) of text.
std::string_view headerOf(std::string_view text, std::string_view name) {
    const size_t end = std::min(text.find("\r\n\r\n"), text.size());
    for (size_t at = text.find("\r\n"); at < end; at = text.find("\r\n", at + 2)) {
        const std::string_view line = text.substr(at + 2, std::min(text.find("\r\n", at + 2), end) - at - 2);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            return SipMessage::valueOf(line);
        }
    }
    return {};
}

// The Call-ID value of a text the server sent, read as the server reads a
// datagram; empty when it is no message.
std::string callIdOf(SipMessageFactory& factory, const std::string& text) {
    const auto message = factory.createMessage(text, sockaddr_in{});
    return message ? std::string(SipMessage::valueOf((*message)->callID())) : std::string();
}

// A call and an address, to key the places a call's requests went to.
std::string placeOf(const std::string& callId, const sockaddr_in& a) {
    return callId + " " + std::to_string(a.sin_addr.s_addr) + ":" + std::to_string(a.sin_port);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The nonce of a challenge the server sent in text, if any.
std::string_view challengeNonce(std::string_view text) {
    for (const std::string_view name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
        const std::string_view value = headerOf(text, name);
        const size_t at = value.find("nonce=\"");
        if (at != std::string_view::npos) {
            const std::string_view rest = value.substr(at + 7);
            return rest.substr(0, rest.find('"'));
        }
    }
    return {};
}

// The credentials rule (see the top): a credentials line with the nonce "?"
// gets nonce and the right response in place of its nonce and response.
void completeCredentials(std::string& datagram, std::string_view nonce) {
    if (nonce.empty()) {
        return;
    }
    const size_t end = std::min(datagram.find("\r\n\r\n"), datagram.size());
    const std::string method(datagram.substr(0, datagram.find(' ')));
    for (size_t at = datagram.find("\r\n"); at < end; at = datagram.find("\r\n", at + 2)) {
        const size_t lineEnd = std::min(datagram.find("\r\n", at + 2), end);
        const std::string_view line(datagram.data() + at + 2, lineEnd - at - 2);
        const size_t colon = line.find(':');
        std::string name(line.substr(0, std::min(colon, line.size())));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (colon == std::string_view::npos || (name != "authorization" && name != "proxy-authorization")) {
            continue;
        }
        const auto parsed = KORVALIN::VOIP::SIP::parseDigestCredentials(SipMessage::valueOf(line));
        if (!parsed || parsed->nonce != "?") {
            continue;
        }
        KORVALIN::VOIP::SIP::DigestCredentials answer = *parsed;
        answer.nonce = nonce;
        KORVALIN::VOIP::SIP::Md5 md5;
        const std::string password = "pw" + std::string(parsed->username);
        const auto response = KORVALIN::VOIP::SIP::digestResponse(
            md5, KORVALIN::VOIP::SIP::digestHa1(parsed->username, parsed->realm, password), answer, method);
        const size_t noncePos = static_cast<size_t>(parsed->nonce.data() - datagram.data());
        const size_t responsePos = static_cast<size_t>(parsed->response.data() - datagram.data());
        const size_t responseSize = parsed->response.size();
        const std::string nonceText(nonce);
        // The later of the two first, so that the other's place holds.
        if (responsePos > noncePos) {
            datagram.replace(responsePos, responseSize, response.data(), response.size());
            datagram.replace(noncePos, 1, nonceText);
        } else {
            datagram.replace(noncePos, 1, nonceText);
            datagram.replace(responsePos, responseSize, response.data(), response.size());
        }
        return;
    }
}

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

// An address as text ("10.0.0.1:5060"), to key the parties of a call.
std::string addressKey(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// What one step sent, as two passes over an input are compared: each
// datagram's destination and start line, in order, and the number of NOTIFYs.
// (Tags and nonces may differ from one pass to the other; where things go
// may not.)
std::string summaryOf(const Sent& sent) {
    std::string summary;
    for (const Datagram& out : sent.all) {
        summary.append(addressKey(out.dest)).append(" ").append(startLineOf(out.text)).append("\n");
    }
    return summary.append("NOTIFYs: ").append(std::to_string(sent.notifies));
}

// Whether text names a credentials line (Authorization or
// Proxy-Authorization, in any case).
bool mentionsCredentials(std::string_view text) {
    constexpr std::string_view NAME = "authorization";
    for (size_t at = 0; at + NAME.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < NAME.size() && std::tolower(static_cast<unsigned char>(text[at + i])) == NAME[i]) {
            ++i;
        }
        if (i == NAME.size()) {
            return true;
        }
    }
    return false;
}

// A call while its session lasts: the addresses that are its devices (the
// one that sent the INVITE that made the session, the caller's device as the
// session names it, and every address the server sent one of the call's
// requests to: the devices the INVITE went to, and later targets), and its
// two numbers.
struct Call {
    const Session* session = nullptr;
    std::set<std::string> parties;
    std::string callerNumber;
    std::string calleeNumber;
};

// What a pass over an input sent at each step (see the strangers' rule at
// the top): for each datagram, what the tick before it sent and what the
// datagram itself drew ("" when it was not handled).
struct Trace {
    std::vector<std::string> ticks;
    std::vector<std::string> handled;
};

// The session of a call as a stranger's datagram must leave it.
struct SessionView {
    const Session* session = nullptr;
    Session::State state = Session::State::Invited;
    const void* dest = nullptr;

    bool operator==(const SessionView& other) const {
        return session == other.session && state == other.state && dest == other.dest;
    }
};

SessionView viewOf(const std::optional<std::shared_ptr<Session>>& session) {
    if (!session || *session == nullptr) {
        return {};
    }
    return {session->get(), (*session)->getState(), (*session)->getDest().get()};
}

// One pass over input: every datagram handled but those that skip marks (the
// tick before each still runs), every invariant checked. With strangers, the
// datagrams of a call from a stranger to it are marked there, and held to
// the strangers' rule as they are handled.
void runPass(std::string_view input, const std::vector<bool>* skip, std::vector<bool>* strangers, Trace& trace) {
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
            sent.all.push_back({dest, message->toString()});
        },
        RequestHandler::Limits{}, [&now] { return now; });
    // An input that names a credentials line is handled with passwords on,
    // so that the digest parser and the gate see what the fuzzer makes: 100
    // has the password "pw100", 200 "pw200".
    const bool passwords = input.find("Authorization") != std::string_view::npos;
    if (passwords) {
        handler.usePasswords("KorvalinVoIP", {{"100", KORVALIN::VOIP::SIP::digestHa1("100", "KorvalinVoIP", "pw100")},
                                              {"200", KORVALIN::VOIP::SIP::digestHa1("200", "KorvalinVoIP", "pw200")}});
    }
    // The office's numbers: 600 rings 100 and 200 at once, 601 in turn (5 s
    // each); 300 goes to 100 always, 301 to 200 when busy, 302 to 100 after
    // 5 s of ringing, 303 to 200 when unavailable; 304 and 305 go to each
    // other (a loop). Calls to 100 and 200 go as they always did.
    {
        using KORVALIN::VOIP::HANDLERS::Routing;
        Routing::Forwarding always100;
        always100.always = "100";
        Routing::Forwarding busy200;
        busy200.busy = "200";
        Routing::Forwarding noAnswer100;
        noAnswer100.noAnswer = "100";
        noAnswer100.after = std::chrono::seconds(5);
        Routing::Forwarding unavailable200;
        unavailable200.unavailable = "200";
        Routing::Forwarding to305;
        to305.always = "305";
        Routing::Forwarding to304;
        to304.always = "304";
        handler.useRouting({{"600", {{"100", "200"}, std::chrono::seconds(0)}},
                            {"601", {{"100", "200"}, std::chrono::seconds(5)}}},
                           {{"300", always100}, {"301", busy200}, {"302", noAnswer100}, {"303", unavailable200},
                            {"304", to305}, {"305", to304}});
    }

    // The nonce of the server's last challenge, for the credentials rule;
    // each call's requests and the places they went to (see placeOf); the
    // largest datagram received so far.
    std::string nonce;
    std::set<std::string> requested;
    size_t largest = 0;
    // The calls whose session is open, by Call-ID value; for each number, the
    // addresses whose REGISTER for it was answered 200 (a device of it, or
    // one that was).
    std::map<std::string, Call> calls;
    std::map<std::string, std::set<std::string>> registeredAt;
    // A CANCEL the server makes goes only where the call's request went.
    const auto checkOwnCancel = [&requested, &factory](const Datagram& out) {
        const std::string_view start = startLineOf(out.text);
        if (start.compare(0, 7, "CANCEL ") == 0) {
            check(requested.count(placeOf(callIdOf(factory, out.text), out.dest)) != 0,
                  "the server's CANCEL goes where the call's request went");
        }
    };
    // The requests sent for an open call make their destinations its parties.
    const auto noteParties = [&calls, &factory, &handler](const Sent& out) {
        for (const Datagram& d : out.all) {
            if (TEXT::isResponseType(startLineOf(d.text))) {
                continue;
            }
            const auto call = calls.find(callIdOf(factory, d.text));
            if (call != calls.end() && viewOf(handler.getSession(call->first)).session == call->second.session) {
                call->second.parties.insert(addressKey(d.dest));
            }
        }
    };
    const auto registeredFor = [&registeredAt](const std::string& number, const std::string& address) {
        const auto it = registeredAt.find(number);
        return it != registeredAt.end() && it->second.count(address) != 0;
    };

    size_t pos = 0;
    size_t source = 0;
    for (size_t index = 0; pos <= input.size(); ++index) {
        trace.ticks.emplace_back();
        trace.handled.emplace_back();
        // The tags of the replies come from a sequence of this thread: each
        // step starts its own, so that an input reproduces and two passes
        // over it draw the same tags at the same step.
        KORVALIN::UTILS::IDGen::seed(static_cast<unsigned>(2 * index + 1));
        if (index > 0) {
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
                // Besides NOTIFYs, only a fork's timers send: a CANCEL to a
                // device that rang too long, the sender's final answer once
                // every device failed or timed out, and a routed call's next
                // target (a group's next member, a no-answer forwarding).
                for (const Datagram& out : sent.all) {
                    const std::string_view start = startLineOf(out.text);
                    const std::string_view code = TEXT::statusCode(start);
                    check(start.compare(0, 7, "CANCEL ") == 0 || (!code.empty() && code >= "300") ||
                              start.compare(0, 7, "INVITE ") == 0,
                          "a tick sends nothing but NOTIFYs, and a fork's CANCELs, final answers and next "
                          "targets");
                    checkOwnCancel(out);
                }
                noteParties(sent);
                trace.ticks.back() = summaryOf(sent);
            }
            if (pos < input.size() && input[pos] == '\n') {
                ++pos;
            }
        }
        KORVALIN::UTILS::IDGen::seed(static_cast<unsigned>(2 * index + 2));
        const size_t end = input.find(SEPARATOR, pos);
        const size_t stop = end == std::string_view::npos ? input.size() : end;
        std::string datagram(input.substr(pos, stop - pos));
        pos = end == std::string_view::npos ? input.size() + 1 : end + SEPARATOR.size();
        if (skip != nullptr && index < skip->size() && (*skip)[index]) {
            continue;
        }
        if (datagram.size() > DATAGRAM_LIMIT) {
            datagram.resize(DATAGRAM_LIMIT);
        }
        if (passwords) {
            completeCredentials(datagram, nonce);
        }

        const size_t received = datagram.size();
        const bool credentials = strangers != nullptr && mentionsCredentials(datagram);
        sent = Sent{};
        auto message = factory.createMessage(std::move(datagram), SOURCES[source]);
        if (!message) {
            continue;
        }
        const std::string callID = (*message)->getCallID();
        const std::string type = (*message)->getType();
        const bool isRegister = type == "REGISTER";
        const std::string callValue(SipMessage::valueOf((*message)->callID()));
        const std::string fromNumber = (*message)->getFromNumber();
        const std::string toNumber = (*message)->getToNumber();
        const sockaddr_in& from = SOURCES[source];
        const std::string fromKey = addressKey(from);
        const bool response = TEXT::isResponseType(type);
        // From whatever address it comes, and whatever became of the
        // subscription: the subscriber's answers stay at the server.
        const bool answersOurNotify =
            answersNotify(**message) && notifyFroms.count(std::string((*message)->from())) != 0;
        // A message of an open call from none of its parties, nor from an
        // address registered for one of its numbers: a stranger's. (Not a
        // registration, a subscription, a message to the server itself or an
        // answer to a NOTIFY, which are no call's; and not one with
        // credentials, which the gate counts.)
        const SessionView before = viewOf(handler.getSession(callID));
        bool stranger = false;
        if (strangers != nullptr && before.session != nullptr && !credentials && !isRegister &&
            type != "SUBSCRIBE" && type != "PUBLISH" && type != "OPTIONS" && !(response && answersNotify(**message))) {
            const auto call = calls.find(callValue);
            stranger = call != calls.end() && call->second.session == before.session &&
                       call->second.parties.count(fromKey) == 0 && !registeredFor(call->second.callerNumber, fromKey) &&
                       !registeredFor(call->second.calleeNumber, fromKey);
        }
        if (stranger) {
            strangers->resize(index + 1);
            (*strangers)[index] = true;
        }
        handler.handle(std::move(*message));
        check(!answersOurNotify || (sent.calls == 0 && sent.notifies == 0),
              "an answer to a NOTIFY of the server's is neither relayed nor answered, and draws no NOTIFY");

        // A session of the message's call is whole: filed under its own
        // Call-ID value (whichever form of the line the message has), with
        // its caller, and connected only with a callee.
        const auto session = handler.getSession(callID);
        if (session) {
            check(*session != nullptr, "a session is stored");
            check(SipMessage::valueOf((*session)->getCallID()) == callValue,
                  "a session is filed under its Call-ID value");
            check((*session)->getSrc() != nullptr, "a session has its caller");
            check((*session)->getState() != Session::State::Connected || (*session)->getDest() != nullptr,
                  "a connected session has its callee");
        }

        // A stranger to a call changes nothing of it and reaches no one: at
        // most an answer goes back to it.
        if (stranger) {
            for (const Datagram& out : sent.all) {
                if (!sameAddress(out.dest, from) || !TEXT::isResponseType(startLineOf(out.text))) {
                    std::fprintf(stderr, "datagram %zu, from a stranger to call %s, drew:\n%s\n", index,
                                 callValue.c_str(), out.text.c_str());
                }
                check(sameAddress(out.dest, from) && TEXT::isResponseType(startLineOf(out.text)),
                      "a stranger to a call reaches none of its devices: at most an answer goes back to it");
            }
            check(sent.notifies == 0, "a stranger to a call draws no NOTIFY");
            check(viewOf(session) == before, "a stranger to a call leaves its session as it was");
        }

        // One datagram draws at most one besides NOTIFYs; a request forked
        // to a number's devices draws one for each, and a device's answer or
        // the sender's CANCEL may draw the server's CANCELs and ACKs besides
        // what the sender hears. Several are all of the datagram's call.
        check(sent.all.size() <= 1 + Forks::MAX_BRANCHES,
              "at most one datagram sent for each device of a fork and one for its sender");
        largest = std::max(largest, received);
        // The CANCELs sent are the server's own unless it relays the
        // sender's CANCEL; when it answers that CANCEL itself (its first
        // datagram), it sends its own to the devices.
        const bool ownCancels =
            type != "CANCEL" || (!sent.all.empty() && TEXT::isResponseType(startLineOf(sent.all.front().text)));
        for (const Datagram& out : sent.all) {
            check(!out.text.empty(), "a sent text is never empty");
            const std::string outCall = callIdOf(factory, out.text);
            check(sent.all.size() == 1 || outCall == callValue,
                  "the datagrams one datagram draws are all of its call");
            check(!isRegister || (sent.all.size() == 1 && sameAddress(out.dest, from)),
                  "a REGISTER is answered at its sender");
            // A reply or relay adds a few header parameters and at most one
            // server Contact line built from a number of the message; what a
            // fork sends is made of a request or an answer it kept.
            check(out.text.size() <= 2 * largest + 256, "sent text stays in proportion");
            const std::string_view start = startLineOf(out.text);
            if (response && start.compare(0, 4, "ACK ") == 0) {
                // The server acknowledges a device's failure itself.
                const std::string_view code = TEXT::statusCode(type);
                check(code >= "300" && sameAddress(out.dest, from), "the server's ACK goes to the device that failed");
            }
            if (ownCancels) {
                checkOwnCancel(out);
            }
            if (!TEXT::isResponseType(start) && start.compare(0, 4, "ACK ") != 0 &&
                start.compare(0, 7, "CANCEL ") != 0) {
                requested.insert(placeOf(outCall, out.dest));
            }
            // A stranger's challenge is its own: the phones go on with the
            // nonce they had, as they would without it.
            if (const std::string_view offered = challengeNonce(out.text); !offered.empty() && !stranger) {
                nonce.assign(offered);
            }
            if (isRegister && sameAddress(out.dest, from) && TEXT::statusCode(start) == "200") {
                registeredAt[fromNumber].insert(fromKey);
                registeredAt[toNumber].insert(fromKey);
            }
        }

        // A new session: its INVITE's sender and the caller's device are its
        // first parties, then wherever its requests go.
        const SessionView after = viewOf(session);
        if (after.session != nullptr && after.session != before.session) {
            Call& call = calls[callValue];
            call = Call{after.session, {fromKey, addressKey((*session)->getSrc()->address())}, fromNumber, toNumber};
        }
        noteParties(sent);
        trace.handled.back() = summaryOf(sent);
    }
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
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<bool> strangers;
    Trace full;
    runPass(input, nullptr, &strangers, full);
    if (std::find(strangers.begin(), strangers.end(), true) == strangers.end()) {
        return 0;
    }
    // The strangers' rule, the second half: the same input without the
    // strangers' datagrams sends the same, step by step.
    Trace without;
    runPass(input, &strangers, nullptr, without);
    check(full.ticks.size() == without.ticks.size(), "both passes read the same datagrams");
    for (size_t i = 0; i < full.ticks.size(); ++i) {
        const bool skipped = i < strangers.size() && strangers[i];
        if (full.ticks[i] != without.ticks[i] || (!skipped && full.handled[i] != without.handled[i])) {
            std::fprintf(stderr, "step %zu differs without the strangers' datagrams:\nwith:\n%s\n%s\nwithout:\n%s\n%s\n", i,
                         full.ticks[i].c_str(), full.handled[i].c_str(), without.ticks[i].c_str(),
                         without.handled[i].c_str());
        }
        check(full.ticks[i] == without.ticks[i], "a stranger to a call changes nothing a tick sends");
        check(skipped || full.handled[i] == without.handled[i],
              "a stranger to a call changes nothing that the datagrams after it draw");
    }
    return 0;
}
