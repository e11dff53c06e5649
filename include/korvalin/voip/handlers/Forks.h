#pragma once

// The forks: a request that starts something, sent to a number with several
// devices, goes to each of them (a branch each), and their answers are
// merged into what the sender hears (RFC 3261 §16.6 and §16.7): every
// provisional answer, the first 2xx (a second one to an INVITE too), else,
// once every branch has its final answer, the best failure.
//
// Each branch is a client transaction of the server's own: the request goes
// again to a device that has not answered (Timer A, from 500 ms doubling, or
// Timer E for other methods), whatever the sender does; the sender's own
// retransmissions are absorbed here and answered with the last answer it got.
//
// Owns: the table of forks, each with the request as relayed and its own
// lines (the Request-URI, top Via, From, To, Call-ID and CSeq) from which the
// server makes its CANCELs, its ACKs of failures and a failure of its own,
// the branches with their devices, tags and timers, and the best failure so
// far. Bounded: a new fork beyond the bound drops the oldest.
// Answers: nothing itself; it says which branch an answer is of and what the
// sender is to hear, and sends the request's copies, the server's CANCELs
// and ACKs.
// Calls: Replies for every send. Receiver thread only; not locked.

#include "korvalin/voip/handlers/Routing.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

class Replies;

class Forks {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Time = std::chrono::steady_clock::time_point;

    // Most devices one request goes to (a group's members' devices, the
    // targets a call was forwarded to).
    static constexpr size_t MAX_BRANCHES = 30;
    // Most forks kept at once (each holds some 2 KB and its request as
    // relayed, at most 2 KB more): ringing calls to
    // numbers with several devices, and those settled in the last 32 s.
    static constexpr size_t MAX_FORKS = 10000;
    // A CANCEL of the server's goes again after 500 ms, doubling up to 4 s,
    // until the device answers it or its INVITE (RFC 3261 §17.1.2.2); so
    // does a request other than INVITE until its final answer. An INVITE
    // goes again after 500 ms, doubling without bound, until the device
    // answers at all (RFC 3261 §17.1.1.2): at most 7 copies in 32 s.
    static constexpr std::chrono::milliseconds T1{500};
    static constexpr std::chrono::milliseconds T2{4000};
    // A branch with no answer at all by then counts as a 408 (RFC 3261 Timer
    // B, 64 * T1); one that rings with no final answer by NO_FINAL is
    // cancelled (Timer C), and counts as a 408 when that CANCEL too goes
    // unanswered for NO_ANSWER.
    static constexpr std::chrono::seconds NO_ANSWER{32};
    static constexpr std::chrono::seconds NO_FINAL{180};
    // A fork whose sender has its final answer is kept this long, for the
    // retransmissions and the ACK that follow (Timer D).
    static constexpr std::chrono::seconds LINGER{32};
    // The Reason of the CANCELs sent when another device answered (RFC 3326).
    static constexpr std::string_view COMPLETED_ELSEWHERE = "Reason: SIP;cause=200;text=\"Call completed elsewhere\"";

    // Header lines of one name (each whole, joined by CRLF), put above any
    // lines of that name the request has, or as a new header.
    struct Lines {
        std::string name;
        std::string text;
    };

    struct Branch {
        std::shared_ptr<SIP::SipClient> device;
        // The set it was added with (see add); when its request is not the
        // fork's own, that request's Request-URI and the lines it has above
        // those of the fork's own (see Lines).
        unsigned set = 0;
        std::string uri;
        std::shared_ptr<const Lines> lines;
        // The tag of its dialog, from its first answer that carried one.
        std::string toTag;
        // When its timer runs out (see NO_ANSWER and NO_FINAL).
        Time deadline{};
        // Its final answer's status code; 408 when it timed out; 0 while it
        // has none.
        uint16_t final = 0;
        // It answered at all (any answer stops the first timer).
        bool heard = false;
        // When the request goes to it again, and the wait after that; the
        // request goes no more once requestInterval is 0.
        Time requestAt{};
        std::chrono::milliseconds requestInterval{0};
        // The server cancelled it; the CANCEL went (a device that has sent
        // nothing yet gets it with its first answer, RFC 3261 §9.1), and
        // whether the device answered it; until then, when it goes again.
        bool cancelled = false;
        bool cancelSent = false;
        bool cancelHeard = false;
        Time resendAt{};
        std::chrono::milliseconds interval{0};

        bool answered() const noexcept { return final >= 200 && final < 300; }
    };

    struct Fork {
        // Its key: the Call-ID value.
        std::string key;
        // The request's method and the parts of it the server's own messages
        // are made of: a CANCEL of the request's Request-URI with its top
        // Via, From, To, Call-ID and CSeq lines and Max-Forwards.
        std::string method;
        std::string uri;
        std::string cSeqNumber;
        uint64_t cSeq = 0;
        std::shared_ptr<SIP::SipMessage> request;
        // The request as the devices get it, but for its Contact line (the
        // server's, for the sender's number at the device's address).
        std::shared_ptr<SIP::SipMessage> outgoing;
        std::string senderNumber;
        std::shared_ptr<SIP::SipClient> sender;
        // What the sender heard last of it: its last provisional answer, and
        // its final answer once it has one (but an INVITE's 2xx, which its
        // device sends again itself); a retransmission of the request draws
        // that again (RFC 3261 §17.2.1, §17.2.2).
        std::shared_ptr<SIP::SipMessage> lastProvisional;
        std::shared_ptr<SIP::SipMessage> finalAnswer;
        // The challenge lines (WWW-Authenticate, Proxy-Authenticate) of the
        // branches' 401s and 407s, for the best answer (RFC 3261 §16.7 step
        // 7).
        std::vector<std::string> challenges;
        std::vector<Branch> branches;
        // The best failure so far, and its status code.
        std::shared_ptr<SIP::SipMessage> best;
        uint16_t bestCode = 0;
        // The branch whose 2xx the sender heard first, if any.
        int primary = -1;
        // The sender cancelled the request.
        bool cancelled = false;
        // Its ringing branches were cancelled after NO_FINAL (Timer C): the
        // sender gets a 408 unless a device answers otherwise.
        bool expired = false;
        // A branch answered 6xx: the others are cancelled, and the 6xx is the
        // answer unless one of them answers 2xx meanwhile (RFC 3261 §16.7
        // step 5).
        bool declined = false;
        // The Reason of the server's CANCELs, if any.
        std::string_view reason;
        // The sender has its final answer.
        bool done = false;
        // When a done fork is dropped.
        Time lingerUntil{};
        // A timer of the fork's owner: onTick calls it back when due.
        Time ownerDue = Time::max();
        // The way of a routed call (groups, forwarding, redirects), for the
        // owner; none for a plain fork.
        std::unique_ptr<Routing::Route> route;
        // Its next timer, as _timers holds it, and its place among forks
        // due at the same moment.
        Time due{};
        uint64_t serial = 0;
        bool timed = false;
    };

    // How the branches of one set have ended so far.
    struct SetOutcome {
        bool any = false;
        bool allFinal = true;
        // Every one busy (486, 600); every one unreachable (408, 480, 5xx).
        bool allBusy = true;
        bool allUnavailable = true;
        bool anyBusy = false;
    };

    Forks(Replies& replies, Clock clock, size_t maxForks);

    Forks(const Forks&) = delete;
    Forks& operator=(const Forks&) = delete;

    // A request without a To tag from sender, about to go to each of devices
    // (at most MAX_BRANCHES of them): its fork. nullptr when forks are not
    // kept at all (a bound of 0).
    Fork* start(const SIP::SipMessage& request, std::shared_ptr<SIP::SipClient> sender,
                const std::vector<std::shared_ptr<SIP::SipClient>>& devices);
    // Sends the fork's request (as relayed, its credentials taken out) to
    // every branch, each copy with the server's Contact line for the sender,
    // and starts their retransmission timers.
    void send(Fork& fork, std::shared_ptr<SIP::SipMessage> request);
    // Whether request (a CANCEL) is the sender's for the fork's request:
    // the same CSeq number, top Via branch and sent-by (RFC 3261 §9.2).
    static bool cancels(const Fork& fork, const SIP::SipMessage& request);
    // Whether request (of the fork's method, without To tag, from the
    // sender) is the fork's request again: the same CSeq number.
    static bool isRetransmission(const Fork& fork, const SIP::SipMessage& request);
    // Drops the fork.
    void end(Fork& fork);
    // Adds a branch in set for each of devices that the fork has not rung
    // yet (up to MAX_BRANCHES in all), each getting the fork's own request
    // with the Request-URI uri and lines (if any) above those of their name,
    // and sends it to them. The number of branches added.
    size_t add(Fork& fork, const std::vector<std::shared_ptr<SIP::SipClient>>& devices, unsigned set, std::string uri,
               std::shared_ptr<const Lines> lines);
    // Cancels every branch of set that has no final answer (as cancelPending).
    void cancelSet(Fork& fork, unsigned set);
    static SetOutcome outcomeOf(const Fork& fork, unsigned set);
    // Sets (or clears, with Time::max()) the owner's timer.
    void setOwnerTimer(Fork& fork, Time due);
    Time now() const { return _clock(); }
    // The fork of the Call-ID value, if any.
    Fork* find(std::string_view callId);
    const Fork* find(std::string_view callId) const { return const_cast<Forks*>(this)->find(callId); }
    size_t size() const noexcept { return _forks.size(); }

    // The branch whose device is at address, or whose dialog has tag.
    static Branch* branchAt(Fork& fork, const sockaddr_in& address);
    static const Branch* branchAt(const Fork& fork, const sockaddr_in& address) {
        return branchAt(const_cast<Fork&>(fork), address);
    }
    static Branch* branchTagged(Fork& fork, std::string_view tag);

    // The branch answered at all (tag: its To tag, if the answer had one).
    void heard(Fork& fork, Branch& branch, std::string_view tag, bool final);
    // Sends a CANCEL to every branch that has no final answer and was not
    // cancelled yet, with the Reason line reason unless it is empty.
    void cancelPending(Fork& fork, std::string_view reason);
    // The device answered the server's CANCEL: it goes no more.
    void cancelHeard(Fork& fork, Branch& branch);
    // ACKs a failure answer of an INVITE branch (RFC 3261 §17.1.1.3).
    void acknowledge(const Fork& fork, const Branch& branch, const SIP::SipMessage& response);
    // A final failure of branch (code >= 300; 408 when it timed out, then
    // without response). Keeps it when it is the best so far (RFC 3261
    // §16.7 step 6: any 6xx, else the lowest class; within 4xx a challenge
    // first, then a 486; else the first), and the challenges of a 401 or
    // 407.
    void failed(Fork& fork, Branch& branch, uint16_t code, std::shared_ptr<SIP::SipMessage> response);
    // Whether every branch has its final answer.
    static bool allFinal(const Fork& fork);
    // The final answer the sender gets once every branch has failed: a 487
    // when the sender cancelled, a 408 when the branches were cancelled
    // for ringing too long, else the best failure (a 503 made a 500, a 401
    // or 407 with every branch's challenges); made of the request when no
    // branch sent one. Marks the fork done and keeps it for the sender's
    // retransmissions.
    std::shared_ptr<SIP::SipMessage> finish(Fork& fork);
    // Marks the fork done: the sender has its final answer.
    void settle(Fork& fork);

    // Runs the timers: branches that timed out count as 408 (or are
    // cancelled, see NO_FINAL); calls failed with each fork of which a
    // branch thereby failed (its final answer may be due), and owner with
    // each fork whose owner's timer is due; drops forks whose lingering is
    // over.
    void onTick(const std::function<void(Fork&)>& failed, const std::function<void(Fork&)>& owner);

private:
    void retime(Fork& fork);
    // Sends branch the fork's request (again).
    void sendRequest(const Fork& fork, const Branch& branch);
    // Sends branch the fork's CANCEL (again).
    void sendCancel(const Fork& fork, const Branch& branch);
    // Cancels branch: its request goes no more, and it gets its first
    // CANCEL now if it has answered at all (else with its first answer),
    // with the timers of its answer and of the CANCEL's retransmissions.
    void cancel(const Fork& fork, Branch& branch, Time now);
    void sendFirstCancel(const Fork& fork, Branch& branch, Time now);
    void erase(const std::string& key);
    // The fork's request made into another one of the server's own, for
    // branch (its Request-URI).
    std::shared_ptr<SIP::SipMessage> derive(const Fork& fork, const Branch& branch, std::string_view method) const;

    Replies& _replies;
    Clock _clock;
    size_t _maxForks;
    std::unordered_map<std::string, Fork> _forks;
    // Keys in the order their forks were made (some gone already), so that
    // the oldest is found without a scan.
    std::deque<std::string> _order;
    // Forks due at the same moment run in the order they were made, never in
    // that of their addresses.
    std::set<std::tuple<Time, uint64_t, Fork*>> _timers;
    uint64_t _serial = 0;
    // The fork found last (a message's fork is looked up by the gate and
    // then by the relay), and the key of a lookup, kept so that its bytes
    // need no allocation of their own each time.
    Fork* _found = nullptr;
    std::string _probe;
    // A branch's request line as it is written.
    std::string _line;
};

}  // namespace KORVALIN::VOIP::HANDLERS
