#pragma once

// The server as notifier of the dialog and presence event packages (RFC 6665,
// RFC 4235, RFC 3856): who watches which number, the calls of the watched
// numbers, and the NOTIFY transactions the server starts on its own.
//
// A subscription is a dialog between a subscriber and the server, known by
// its Call-ID and the subscriber's tag (the server's tag is checked too). It
// lives until its lifetime passes, the subscriber ends it (Expires: 0), a
// NOTIFY is answered 481, or a NOTIFY gets no answer within 32 s. Every
// change of a watched number (a step of one of its calls, for presence its
// registration, and whether it talks) sends a NOTIFY with the whole state to
// each of its subscribers of that event. The answers to the NOTIFYs count
// only from the address the NOTIFYs go to (IP and port): from anywhere else
// they are taken and dropped, and change nothing.
//
// NOTIFYs go over UDP and are retransmitted, driven by onTick. A SUBSCRIBE's
// sender address may be forged, so a subscriber first proves that it
// receives at its address: it answers a NOTIFY from there, with the Via
// branch of that NOTIFY, which only that address was sent. Until then a
// subscription's NOTIFYs are retransmitted UNPROVEN_RETRANSMISSIONS times in
// all, and one that lapses meanwhile ends without a last NOTIFY, so that a
// forged SUBSCRIBE draws the 200, its NOTIFY and those copies (and one
// NOTIFY for each change of the watched number in the next 32 s); from then
// on, as RFC 3261 §17.1.2 has it (500 ms, doubling up to 4 s). Either way a
// NOTIFY with no answer within 32 s is given up and ends the subscription.
// A refresh from another address starts the proof again.
// A subscription that has ended is kept, out of every count of watchers,
// until its last NOTIFY is answered or given up, so that the answer is
// still recognised as ours.
//
// Bounded: at most Limits::maxSubscriptions in all and maxPerAddress per
// subscriber host (its IP address, whatever its ports), ended ones still
// waiting for their last answer included. Receiver thread only; not locked.

#include "korvalin/voip/sip/Message.h"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

class Subscriptions {
public:
    enum class Event { Dialog, Presence };
    // The dialog states of RFC 4235 §3.7.1.
    enum class CallState { Trying, Proceeding, Early, Confirmed, Terminated };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Sends a message the server originates to dest, from the server's local
    // address from.
    using Send = std::function<void(const sockaddr_in& dest, std::shared_ptr<SIP::SipMessage>, const in_addr& from)>;
    // Whether a number is registered now.
    using IsRegistered = std::function<bool(std::string_view number)>;
    // A call as the dialog documents name it: its Call-ID value, the two
    // numbers, and the tags of its dialog: the caller's (its INVITE's From
    // tag) and the callee's (a device's To tag, once one answered; empty
    // until then).
    struct CallFacts {
        std::string_view callID;
        std::string_view caller;
        std::string_view callee;
        std::string_view callerTag;
        std::string_view calleeTag;
    };
    // Calls visit(call, number is the caller, state) for every call the
    // number is on now.
    using CallVisit = std::function<void(const CallFacts& call, bool initiator, CallState state)>;
    using CallsOf = std::function<void(std::string_view number, const CallVisit& visit)>;

    static constexpr size_t MAX_SUBSCRIPTIONS = 10000;
    // Per subscriber IP address, whatever its ports.
    static constexpr size_t MAX_PER_ADDRESS = 200;
    // The lifetime granted when the SUBSCRIBE asks none, and the most granted.
    static constexpr uint32_t DEFAULT_EXPIRES = 3600;
    static constexpr uint32_t MAX_EXPIRES = 3600;
    // The calls of one watched number that a document lists; beyond, the
    // oldest is left out.
    static constexpr size_t MAX_CALLS_PER_NUMBER = 32;
    // RFC 3261 §17.1.2: T1, T2 and Timer F (64 * T1).
    static constexpr std::chrono::milliseconds T1{500};
    static constexpr std::chrono::milliseconds T2{4000};
    static constexpr std::chrono::milliseconds GIVE_UP{64 * 500};
    // Retransmissions of a subscription's NOTIFYs, in all, before its
    // subscriber has answered one from the address they go to.
    static constexpr int UNPROVEN_RETRANSMISSIONS = 2;

    struct Limits {
        size_t maxSubscriptions = MAX_SUBSCRIPTIONS;
        // Per subscriber IP address.
        size_t maxPerAddress = MAX_PER_ADDRESS;
    };

    // What the server answers a SUBSCRIBE it takes: the start line, and for
    // a 200 its To tag and the lifetime granted.
    struct Answer {
        std::string_view startLine;
        std::string_view tag;
        // The number watched, for the server's Contact line.
        std::string_view number;
        uint32_t expires = 0;
    };
    // Sends the answer to the SUBSCRIBE (before any NOTIFY of it).
    using Reply = std::function<void(const Answer& answer)>;

    Subscriptions(Clock clock, Send send, IsRegistered isRegistered, CallsOf callsOf, int serverPort,
                  Limits limits);

    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    // The event package of a SUBSCRIBE this notifier serves, if it is one.
    static std::optional<Event> eventOf(const SIP::SipMessage& request);

    // Takes a SUBSCRIBE for an event that eventOf gave: a new subscription,
    // a refresh or an end of one. Calls reply once with the answer, then
    // sends the NOTIFY that goes with it, if any. Beyond the bounds, a new
    // subscription, or a refresh from another host that holds all it may,
    // is answered 503 and changes nothing. local is the server's
    // address the SUBSCRIBE arrived on: NOTIFYs name it and leave from it.
    void subscribe(const SIP::SipMessage& request, Event event, const in_addr& local, const Reply& reply);

    // Takes a response when it answers a NOTIFY of ours, of a subscription
    // that is still there or not: true when it did, and it then must go no
    // further. Runs before anything relays or refuses responses. An answer
    // from another address than the one the NOTIFYs go to is taken and
    // changes nothing.
    bool takeAnswer(const SIP::SipMessage& response);

    // Whether request is a SUBSCRIBE within a live subscription (its Call-ID,
    // the subscriber's tag and ours) from the address the subscription's
    // NOTIFYs go to: its own subscriber, refreshing or ending it.
    bool heldBy(const SIP::SipMessage& request) const;

    // A step of the call between its caller and callee: notifies the dialog
    // subscribers of each of them whose state of this call changed.
    // Terminated reports the call and then forgets it.
    void callStep(const CallFacts& call, CallState state);
    // number registered, signed out, lapsed or moved: notifies its presence
    // subscribers.
    void presenceChanged(std::string_view number);

    // Retransmits what is due, gives up NOTIFYs unanswered for 32 s and
    // ends the subscriptions whose lifetime has passed.
    void onTick();

    // Whether any number is watched: when none is, a call's step or a
    // registration has nothing to notify.
    bool watching() const noexcept { return !_watched.empty(); }

    // Subscriptions kept, ended ones waiting for their last answer included.
    size_t size() const noexcept { return _subscriptions.size(); }

private:
    struct Subscription;
    struct Watched;
    using Table = std::unordered_map<std::string, Subscription>;
    using Time = std::chrono::steady_clock::time_point;

    // A call of a watched number as its dialog documents show it.
    // The tags are the watched number's own (local) and the other party's
    // (remote), as RFC 4235 names them.
    struct CallView {
        std::string callID;
        bool initiator = false;
        CallState state = CallState::Trying;
        std::string localTag;
        std::string remoteTag;
        std::string remote;
    };

    struct Subscription {
        // Its key in _subscriptions.
        std::string key;
        Event event = Event::Dialog;
        std::string subscriber;  // the From number, for the console
        std::string number;      // the number watched
        std::string eventValue;  // the Event header's value, as subscribed
        std::string ourTag;
        sockaddr_in address{};
        in_addr local{};
        // Lines of every NOTIFY: the Request-URI and the From, To, Call-ID
        // lines.
        std::string target;
        std::string fromLine;
        std::string toLine;
        std::string callIDLine;
        uint32_t cseq = 0;
        uint32_t version = 0;
        Time expiresAt{};
        bool ended = false;
        // Whether the subscriber has answered a NOTIFY from address; until
        // then, the retransmissions it may still have.
        bool proven = false;
        int retransmissionsLeft = UNPROVEN_RETRANSMISSIONS;
        // Unproven, it has one NOTIFY at a time: a change while that one
        // waits for its answer is sent once it is answered.
        bool changed = false;
        // The Via branch of the latest NOTIFY, sent to address only: an
        // answer that carries it proves the address.
        std::string branch;
        // The NOTIFY awaiting its final answer, if any.
        std::shared_ptr<SIP::SipMessage> pending;
        uint32_t pendingCSeq = 0;
        Time sentAt{};
        Time retransmitAt{};
        std::chrono::milliseconds interval{0};
        Time giveUpAt{};
        // Its place in _timers, when it has one.
        Time due{};
        bool timed = false;
    };

    // A watched number: its watchers of each event, and its calls, followed
    // while it has any watcher.
    struct Watched {
        std::vector<Subscription*> dialog;
        std::vector<Subscription*> presence;
        std::vector<CallView> calls;
    };

    static uint64_t addressKey(const sockaddr_in& address);
    // Adds one to the count of host, or takes one away.
    void countHost(in_addr host, bool add);
    size_t countOf(in_addr host) const;
    // Whether sub's pending NOTIFY may go again.
    static bool mayRetransmit(const Subscription& sub) noexcept { return sub.proven || sub.retransmissionsLeft > 0; }
    // length letters and digits no one can tell in advance (the Via branch
    // of a NOTIFY proves the address it was sent to).
    std::string unguessable(size_t length);

    // Sends the next NOTIFY of sub with its whole state; state is the
    // Subscription-State value, "active;expires=<seconds left>" when empty.
    void notify(Subscription& sub, std::string_view state);
    std::string document(const Subscription& sub) const;
    // Ends sub with its console line; with a state, a last NOTIFY says so
    // first. sub is erased once it has no NOTIFY awaiting an answer: the
    // caller must not use it afterwards.
    void end(Subscription& sub, std::string_view state);
    // Removes sub from every table.
    void erase(Subscription& sub);
    void retime(Subscription& sub);
    // When sub is ended and has no NOTIFY awaiting an answer, erases it.
    void dropIfDone(Subscription& sub);
    Watched& watch(Subscription& sub);
    // Whether one of the calls is answered.
    static bool onThePhone(const Watched& watched);
    void unwatch(Subscription& sub);
    void updateCall(std::string_view number, const CallFacts& call, bool initiator, CallState state);
    // The call as a document of number shows it (initiator: number is its
    // caller).
    static CallView viewOf(const CallFacts& call, bool initiator, CallState state);

    Clock _clock;
    Send _send;
    IsRegistered _isRegistered;
    CallsOf _callsOf;
    int _serverPort;
    Limits _limits;
    // By Call-ID value and the subscriber's tag.
    Table _subscriptions;
    // Watched numbers, each with its watchers and its calls.
    std::unordered_map<std::string, Watched> _watched;
    // Subscriptions kept per subscriber IP address.
    std::unordered_map<uint32_t, size_t> _perHost;
    // Random bytes drawn ahead for unguessable, a pool at a time.
    static constexpr size_t POOL_BYTES = 256;
    std::array<unsigned char, POOL_BYTES> _pool{};
    size_t _poolUsed = POOL_BYTES;
    // The next moment each subscription has something to do.
    std::set<std::pair<Time, Subscription*>> _timers;
};

}  // namespace KORVALIN::VOIP::HANDLERS
