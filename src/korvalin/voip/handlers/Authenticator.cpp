#include "korvalin/voip/handlers/Authenticator.h"

#include <arpa/inet.h>

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Registrar.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>
#include <string>

namespace KORVALIN::VOIP::HANDLERS {

namespace {

constexpr uint32_t TENTHS_PER_SECOND = 10;

// The value of eight hex digits of a nonce count, or nothing.
std::optional<uint32_t> nonceCount(std::string_view text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        const char lower = SIP::TEXT::lowerAscii(c);
        uint32_t digit = 0;
        if (lower >= '0' && lower <= '9') {
            digit = static_cast<uint32_t>(lower - '0');
        } else if (lower >= 'a' && lower <= 'f') {
            digit = static_cast<uint32_t>(lower - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace

Authenticator::Authenticator(Clock clock) : _clock(std::move(clock)), _start(_clock()) {}

uint32_t Authenticator::tenths() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    // A nonce of second 0 must be older than "never", so time starts at 1.
    return static_cast<uint32_t>(std::max<int64_t>(elapsed, 0) / 100) + TENTHS_PER_SECOND;
}

void Authenticator::setAccounts(std::string realm, Accounts accounts) {
    const size_t before = _accounts.size();
    _realm = std::move(realm);
    _accounts = std::move(accounts);
    if (_accounts.size() == before) {
        return;
    }
    if (on()) {
        UTILS::writeLine({"Authentication: on (", std::to_string(_accounts.size()),
                          _accounts.size() == 1 ? " number" : " numbers", " with a password)"});
    } else {
        UTILS::writeLine({"Authentication: off"});
    }
}

bool Authenticator::hasPassword(std::string_view number) const {
    return _accounts.find(std::string(number)) != _accounts.end();
}

Authenticator::Verdict Authenticator::verify(const SIP::DigestCredentials& credentials, std::string_view method,
                                             bool keep, uint64_t request) {
    // The answer is checked against the digest URI it names: phones write
    // the Request-URI there, SIPp the server's address. A replay is refused
    // by the nonce count whatever the URI.
    if (credentials.realm != _realm ||
        !(credentials.algorithm.empty() || SIP::TEXT::equalsNoCase(credentials.algorithm, "MD5"))) {
        return Verdict::Bad;
    }
    std::optional<uint32_t> count = 0;
    if (!credentials.qop.empty()) {
        count = nonceCount(credentials.nc);
        if (!SIP::TEXT::equalsNoCase(credentials.qop, "auth") || !count || *count == 0 ||
            credentials.cnonce.empty()) {
            return Verdict::Bad;
        }
    }
    const uint32_t now = seconds();
    const auto parts = SIP::NonceMaker::read(credentials.nonce);
    if (!parts) {
        return Verdict::Bad;
    }
    // A nonce accepted before is known by all its fields; any other is
    // checked by its MAC.
    const auto use = _uses.find(parts->serial);
    const bool known = use != _uses.end() && use->second.issued == parts->issued &&
                       use->second.random == parts->random && use->second.mac == parts->mac;
    const SIP::NonceMaker::Verdict age =
        known ? SIP::NonceMaker::age(*parts, now) : _nonces.check(credentials.nonce, now).verdict;
    if (age == SIP::NonceMaker::Verdict::Forged || (!known && use != _uses.end())) {
        return Verdict::Bad;
    }
    const auto account = _accounts.find(std::string(credentials.username));
    if (account == _accounts.end()) {
        return Verdict::Bad;
    }
    if (method != _ha2Method || credentials.uri != _ha2Uri) {
        _ha2 = SIP::digestHa2(_md5, method, credentials.uri);
        _ha2Method.assign(method);
        _ha2Uri.assign(credentials.uri);
    }
    const SIP::DigestHex expected = SIP::digestResponseWith(_md5, account->second, credentials,
                                                            std::string_view(_ha2.data(), _ha2.size()));
    if (!SIP::sameSecret(std::string_view(expected.data(), expected.size()), credentials.response)) {
        return Verdict::Bad;
    }
    if (age == SIP::NonceMaker::Verdict::Stale) {
        return Verdict::Stale;
    }
    if (!known) {
        if (parts->serial <= _staleUpTo) {
            // Its count may be one that was dropped for room.
            return Verdict::Stale;
        }
        if (!keep) {
            return Verdict::Good;
        }
        if (_uses.size() >= MAX_NONCES) {
            const auto oldest = _uses.find(_useOrder.front());
            if (oldest != _uses.end()) {
                _staleUpTo = std::max(_staleUpTo, oldest->first);
                _uses.erase(oldest);
            }
            _useOrder.pop_front();
        }
        _uses.emplace(parts->serial, NonceUse{parts->issued, *count, parts->random, parts->mac, request});
        _useOrder.push_back(parts->serial);
        return Verdict::Good;
    }
    // Within the nonce's life only a higher count: the same answer again is
    // a replay, unless it is the very request accepted with it, again from
    // its sender.
    if (*count == use->second.count && request != 0 && request == use->second.request) {
        return Verdict::Good;
    }
    if (credentials.qop.empty() || *count <= use->second.count) {
        return Verdict::Bad;
    }
    if (keep) {
        use->second.count = *count;
        use->second.request = request;
    }
    return Verdict::Good;
}

Authenticator::Outcome Authenticator::check(std::string_view credentials, std::string_view method,
                                            std::string_view number, const sockaddr_in& source,
                                            std::string_view request) {
    if (credentials.empty()) {
        return Outcome::Missing;
    }
    const auto parsed = SIP::parseDigestCredentials(credentials);
    const bool own = parsed && parsed->username == number;
    // Only an accepted answer counts a use of its nonce: another number's
    // answer leaves the nonce to the phone it was given to.
    // The request and its sender, as one number (0 for none).
    uint64_t fingerprint = 0;
    if (!request.empty()) {
        std::string key(request);
        key.append(reinterpret_cast<const char*>(&source.sin_addr), sizeof(source.sin_addr));
        key.append(reinterpret_cast<const char*>(&source.sin_port), sizeof(source.sin_port));
        fingerprint = std::hash<std::string>{}(key) | 1u;
    }
    const Verdict verdict = parsed ? verify(*parsed, method, own, fingerprint) : Verdict::Bad;
    if (own && verdict == Verdict::Good) {
        return Outcome::Accepted;
    }
    if (own && verdict == Verdict::Stale) {
        return Outcome::Stale;
    }
    fail(number, source);
    return !own && verdict == Verdict::Good ? Outcome::OtherNumber : Outcome::Failed;
}

void Authenticator::fail(std::string_view number, const sockaddr_in& source) {
    const std::string ip = SIP::ipText(source.sin_addr);
    UTILS::writeLine({"Authentication failed: ", number, " from ", ip, ":", std::to_string(ntohs(source.sin_port))});
    auto entry = _failures.find(source.sin_addr.s_addr);
    if (entry == _failures.end()) {
        if (_failures.size() >= MAX_ADDRESSES) {
            return;
        }
        entry = _failures.emplace(source.sin_addr.s_addr, Failures{}).first;
    }
    Failures& failures = entry->second;
    const uint32_t now = tenths();
    failures.times[failures.next] = now;
    failures.next = static_cast<uint8_t>((failures.next + 1) % FAILURES_TO_BLOCK);
    failures.count = static_cast<uint8_t>(std::min<unsigned>(failures.count + 1u, FAILURES_TO_BLOCK));
    // With the ring full, next is the oldest of the last ten.
    if (failures.count == FAILURES_TO_BLOCK &&
        now - failures.times[failures.next] <= FAILURE_WINDOW * TENTHS_PER_SECOND) {
        failures.isBlocked = true;
        failures.blockedUntil = now + BLOCK_SECONDS * TENTHS_PER_SECOND;
        failures.count = 0;
        UTILS::writeLine({"Address blocked: ", ip, " for ", std::to_string(BLOCK_SECONDS), " s"});
    }
}

bool Authenticator::blocked(const in_addr& address) const {
    if (_failures.empty()) {
        return false;
    }
    const auto entry = _failures.find(address.s_addr);
    return entry != _failures.end() && entry->second.isBlocked && tenths() < entry->second.blockedUntil;
}

std::string_view Authenticator::challenge(std::string_view name, bool stale) {
    _line.assign(name).append(": Digest realm=\"").append(_realm).append("\", nonce=\"");
    _nonces.appendNew(_line, seconds());
    _line.append("\", qop=\"auth\", algorithm=MD5");
    if (stale) {
        _line.append(", stale=true");
    }
    return _line;
}

void Authenticator::onTick() {
    const uint32_t now = seconds();
    // Bounded by the table: each round removes one.
    while (!_useOrder.empty()) {
        const auto use = _uses.find(_useOrder.front());
        if (use != _uses.end() && now - use->second.issued < SIP::NonceMaker::LIFETIME) {
            break;
        }
        if (use != _uses.end()) {
            _uses.erase(use);
        }
        _useOrder.pop_front();
    }
    const uint32_t nowTenths = tenths();
    for (auto it = _failures.begin(); it != _failures.end();) {
        const Failures& failures = it->second;
        const uint32_t last = failures.times[(failures.next + FAILURES_TO_BLOCK - 1) % FAILURES_TO_BLOCK];
        const bool blocking = failures.isBlocked && nowTenths < failures.blockedUntil;
        const bool counting = failures.count > 0 && nowTenths - last <= FAILURE_WINDOW * TENTHS_PER_SECOND;
        it = blocking || counting ? std::next(it) : _failures.erase(it);
    }
}

Authenticator::Admission Authenticator::admit(std::shared_ptr<SIP::SipMessage>& request, const Registrar& registrar,
                                              const Subscriptions& subscriptions, Replies& replies) {
    using SIP::SipMessageTypes;
    using SIP::SipStatusLines;
    using ToTag = Replies::ToTag;
    namespace TEXT = SIP::TEXT;

    SIP::SipMessage& message = *request;
    const sockaddr_in source = message.source();
    if (blocked(source.sin_addr)) {
        return Admission::Stopped;
    }
    const std::string_view type = message.type();
    if (TEXT::isResponseType(type)) {
        // A response comes from the phone that was asked: its To number's.
        return registrar.fromPhoneOf(message.toNumber(), source) || routedParty(message) ? Admission::Admitted
                                                                                           : Admission::Stopped;
    }
    const std::string_view uri = TEXT::requestUri(message.header());
    if (uri.empty()) {
        // No request line of SIP/2.0 (a "sip/2.0" or "SIP2/.0"): nothing to
        // check it against, and the handlers would take it by its method.
        return Admission::Stopped;
    }
    const std::string_view number = message.fromNumber();
    if (type == SipMessageTypes::REGISTER) {
        const std::string_view credentials = message.headerLine("Authorization");
        const auto outcome = check(SIP::SipMessage::valueOf(credentials), type, number, source);
        if (outcome == Outcome::Accepted) {
            // The reply is made of the request: it does not carry the
            // credentials back.
            message.removeHeaderLine(credentials);
            return Admission::Authenticated;
        }
        // As the 200 OK is, the 401 is the request rewritten in one pass,
        // with the challenge as its last header line. Its Contact line names
        // the server, as the 200's does: the phone's own address is not
        // echoed back to it.
        replies.rewriteRegister(message, SipStatusLines::UNAUTHORIZED, number, -1);
        message.setHeaderLine({}, challenge("WWW-Authenticate", outcome == Outcome::Stale));
        replies.toSender(std::move(request));
        return Admission::Stopped;
    }
    if (type == "OPTIONS" && uri.find('@') == std::string_view::npos) {
        return Admission::Admitted;  // the server's own keep-alive answer
    }
    const bool tagged = TEXT::hasTag(message.to());
    const std::string_view callId = SIP::SipMessage::valueOf(message.callID());
    if (type == SipMessageTypes::ACK) {
        if (tagged && TEXT::tagOf(message.to()) == tagOf(callId)) {
            return Admission::Stopped;  // acknowledges our own challenge or refusal
        }
        if (!registrar.fromPhoneOf(number, source) && !routedParty(message)) {
            return Admission::Stopped;
        }
        removeCredentials(message);
        return Admission::Admitted;
    }
    if (type == SipMessageTypes::SUBSCRIBE && tagged) {
        // A subscription's own subscriber refreshes or ends it unchallenged;
        // from anywhere else, a SUBSCRIBE within a subscription needs the
        // credentials of its From number, as a new one does.
        if (subscriptions.heldBy(message)) {
            removeCredentials(message);
            return Admission::Admitted;
        }
    } else if (type == SipMessageTypes::CANCEL || tagged) {
        if (registrar.fromPhoneOf(number, source) || routedParty(message)) {
            // A phone that keeps its credentials sends them within the call
            // too: they do not go on either.
            removeCredentials(message);
            return Admission::Admitted;
        }
        replies.answer(message, SipStatusLines::FORBIDDEN, ToTag::fresh());
        return Admission::Stopped;
    }
    // A request that starts something is retransmitted whole when its
    // answers are lost (an INVITE every 500 ms at first): that is no replay.
    std::string transaction(callId);
    transaction.append(message.cSeq());
    const auto outcome = check(message.headerValue("Proxy-Authorization"), type, number, source, transaction);
    if (outcome == Outcome::Accepted) {
        // The callee never sees the caller's credentials.
        removeCredentials(message);
        return Admission::Admitted;
    }
    const std::string tag = tagOf(callId);
    if (outcome == Outcome::OtherNumber) {
        replies.answer(message, SipStatusLines::FORBIDDEN, ToTag::given(tag));
    } else {
        replies.answer(message, SipStatusLines::PROXY_AUTHENTICATION_REQUIRED, ToTag::given(tag),
                       {challenge("Proxy-Authenticate", outcome == Outcome::Stale)});
    }
    return Admission::Stopped;
}

void Authenticator::removeCredentials(SIP::SipMessage& message) {
    // Bounded: each round removes one line.
    for (int lines = 0; lines < 64; ++lines) {
        const std::string_view line = message.headerLine("Proxy-Authorization");
        if (line.empty()) {
            break;
        }
        message.removeHeaderLine(line);
    }
}

}  // namespace KORVALIN::VOIP::HANDLERS
