#pragma once

// The gate: while numbers have passwords, no request passes unproven.
//

// The numbers with passwords, and the checks of a request's credentials
// against them (SIP digest, MD5, qop "auth" or none). Authentication is on
// while at least one number has a password, and then for every number.
//
// The state is bounded and keeps nothing per challenge: nonces are
// recognised by their MAC (see NonceMaker); a nonce that was accepted keeps
// its highest nonce count until its life ends, so that the same credentials
// sent again are refused; an address that failed keeps its last failures
// for the window that counts them, or its block until the block ends.
// Receiver thread only; not locked.

#include "korvalin/voip/sip/Digest.h"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace KORVALIN::VOIP::SIP {
class SipMessage;
}

namespace KORVALIN::VOIP::HANDLERS {

class Registrar;
class Replies;
class Subscriptions;

class Authenticator {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Most accepted nonces whose counts are kept. When the table is full the
    // one accepted first goes, and every nonce made no later than it (by
    // serial number) that has no count is answered as stale from then on
    // (never accepted twice): its phone asks for a new one.
    static constexpr size_t MAX_NONCES = 65536;
    // Most addresses whose failures are counted at once; the failures of
    // further addresses count once a tick has freed room.
    static constexpr size_t MAX_ADDRESSES = 65536;
    // FAILURES_TO_BLOCK failures within FAILURE_WINDOW seconds block the
    // address for BLOCK_SECONDS.
    static constexpr unsigned FAILURES_TO_BLOCK = 10;
    static constexpr uint32_t FAILURE_WINDOW = 60;
    static constexpr uint32_t BLOCK_SECONDS = 300;

    explicit Authenticator(Clock clock);

    // The numbers with passwords, each with its HA1 (hex, of
    // "number:realm:password"), and the realm they were made for.
    using Accounts = std::unordered_map<std::string, std::string>;
    // When their count changes, writes "Authentication: on (<n> numbers with
    // a password)", or "Authentication: off" for none.
    void setAccounts(std::string realm, Accounts accounts);
    bool on() const noexcept { return !_accounts.empty(); }
    size_t accountCount() const noexcept { return _accounts.size(); }
    bool hasPassword(std::string_view number) const;

    enum class Outcome {
        // No credentials: a challenge, not a failure.
        Missing,
        Accepted,
        // The right answer to a nonce whose life has passed: a challenge
        // that says stale=true, not a failure.
        Stale,
        Failed,
        // The right answer for another number than the From number.
        OtherNumber,
    };
    // Checks credentials, the value of the request's Authorization or
    // Proxy-Authorization line (empty when it has none), for a request of
    // this method whose From number is number, from source.
    // Failed and OtherNumber write "Authentication failed: <number> from
    // <ip>:<port>" and count toward blocking source's address, which then
    // writes "Address blocked: <ip> for 300 s".
    // request, when given, names the request (its Call-ID value and CSeq
    // line): the same request again from the same address with the same
    // answer is a retransmission (its answer was lost), accepted as the
    // first was rather than refused as a replay.
    Outcome check(std::string_view credentials, std::string_view method, std::string_view number,
                  const sockaddr_in& source, std::string_view request = {});

    // "<name>: Digest realm="...", nonce="<new>", qop="auth", algorithm=MD5",
    // with ", stale=true" when stale. Valid until the next call.
    std::string_view challenge(std::string_view name, bool stale);

    // Whether datagrams from address are to be dropped now.
    bool blocked(const in_addr& address) const;

    // The To tag of the server's challenges to requests with this Call-ID
    // value: an ACK that carries it acknowledges one of them.
    std::string tagOf(std::string_view callId) { return _nonces.tagOf(callId); }

    // What the gate let through.
    enum class Admission {
        // Answered or dropped here: it goes no further.
        Stopped,
        Admitted,
        // A REGISTER that answered a challenge for its number: its owner's
        // device, from wherever it comes.
        Authenticated,
    };
    // The gate, run before any handler while authentication is on. It asks
    // the registrar where numbers are registered and the notifier which
    // subscriptions are whose, and answers through replies:
    // - every datagram from a blocked address is dropped;
    // - a REGISTER needs an Authorization line that answers a challenge of
    //   ours for its From number, else "SIP/2.0 401 Unauthorized" with a new
    //   challenge (the REGISTER rewritten into it);
    // - a request that starts something (one without a To tag, but CANCEL,
    //   ACK and OPTIONS to the server) needs the same in Proxy-Authorization,
    //   else "SIP/2.0 407 Proxy Authentication Required"; with another
    //   number's credentials, "SIP/2.0 403 Forbidden". The line is taken out
    //   before the request is relayed, as from every request that passes;
    // - the ACK of such a challenge (its To tag is the challenge's) is
    //   absorbed;
    // - a SUBSCRIBE within a subscription passes from its own subscriber;
    // - responses, CANCEL and requests within a dialog pass only from the
    //   registered address of the phone that sends them (a response's To
    //   number, a request's From number); other requests are answered 403,
    //   other responses and ACKs dropped.
    Admission admit(std::shared_ptr<SIP::SipMessage>& request, const Registrar& registrar,
                    const Subscriptions& subscriptions, Replies& replies);
    // Who else may send within a call: a group's member or a forwarding's
    // target answers for the number called, which is not its own.
    void setRoutedParty(std::function<bool(const SIP::SipMessage&)> routedParty) {
        _routedParty = std::move(routedParty);
    }

    // Takes the Proxy-Authorization lines out of a request that is relayed:
    // the other phone never sees them.
    static void removeCredentials(SIP::SipMessage& message);

    // Forgets the counts of nonces whose life has passed, and the failures
    // and blocks whose time has passed. Called about twice a second.
    void onTick();

private:
    enum class Verdict { Good, Stale, Bad };
    // Whether the credentials answer a nonce of ours for their username;
    // with keep, an answer found good counts as the nonce's use.
    // request: a fingerprint of the request and its sender (0: none).
    Verdict verify(const SIP::DigestCredentials& credentials, std::string_view method, bool keep, uint64_t request);
    void fail(std::string_view number, const sockaddr_in& source);
    bool routedParty(const SIP::SipMessage& message) const { return _routedParty && _routedParty(message); }

    // Tenths of a second since the authenticator was made.
    uint32_t tenths() const;
    uint32_t seconds() const { return tenths() / 10; }

    Clock _clock;
    std::function<bool(const SIP::SipMessage&)> _routedParty;
    std::chrono::steady_clock::time_point _start;
    std::string _realm;
    Accounts _accounts;
    SIP::NonceMaker _nonces;
    SIP::Md5 _md5;
    std::string _line;
    // HA2 of the last method and URI answered (a phone's refreshes repeat
    // them).
    std::string _ha2Method;
    std::string _ha2Uri;
    SIP::DigestHex _ha2{};

    // Accepted nonces by their serial number: when each was made, the
    // highest count accepted with it (0 for an answer without qop), and its
    // other fields.
    struct NonceUse {
        uint32_t issued = 0;
        uint32_t count = 0;
        uint64_t random = 0;
        // Its MAC: a nonce with all the fields of an accepted one is that
        // one, and its MAC need not be made again.
        std::array<unsigned char, 16> mac{};
        // The request accepted with the highest count, and its sender (see
        // check): that one again is a retransmission.
        uint64_t request = 0;
    };
    std::unordered_map<uint64_t, NonceUse> _uses;
    std::deque<uint64_t> _useOrder;
    // A nonce whose serial number is at most this one and that has no count
    // is refused as stale: its count may have been dropped for room (0: none
    // was).
    uint64_t _staleUpTo = 0;

    // The last failures of an address (in tenths), and the end of its block.
    struct Failures {
        uint32_t times[FAILURES_TO_BLOCK] = {};
        uint32_t blockedUntil = 0;
        uint8_t next = 0;
        uint8_t count = 0;
        bool isBlocked = false;
    };
    std::unordered_map<uint32_t, Failures> _failures;
};

}  // namespace KORVALIN::VOIP::HANDLERS
