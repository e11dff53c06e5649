#pragma once

// The call relay: every request and response that is not the server's to
// answer goes on to the registered address of the other party, and the calls
// in progress are followed as sessions.
//
// Owns: the table of sessions (bounded: a new call beyond the bound drops
// the oldest session), each with the device that sent its INVITE and the
// client it was sent to; the forks (Forks) of requests to numbers with
// several devices.
// Answers: nothing itself; it relays. The delivery rule (endHandle) turns a
// message for a number that is not registered back to its sender as a 404.
// A message for a number with several devices goes to the device of its
// call: the one that sent the call's INVITE, or the one that answered it.
// Calls: Registrar to find the parties, Replies for the server Contact line
// and every send, Subscriptions with each step of a call (the notifier's
// dialog watchers).
// Receiver thread only; not locked.

#include "korvalin/voip/handlers/Forks.h"
#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/Session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace KORVALIN::VOIP::HANDLERS {

class Registrar;
class Replies;

class CallRelay {
public:
    CallRelay(Registrar& registrar, Replies& replies, Subscriptions& subscriptions, Forks::Clock clock,
              size_t maxSessions);

    CallRelay(const CallRelay&) = delete;
    CallRelay& operator=(const CallRelay&) = delete;

    // The pickup codes: "**" and the number whose ringing call is taken,
    // and "*8" for any number of the caller's groups.
    static bool isPickupCode(std::string_view number);

    // The steps of a call.
    void OnInvite(std::shared_ptr<SIP::SipMessage> data);
    void OnTrying(std::shared_ptr<SIP::SipMessage> data);
    void OnRinging(std::shared_ptr<SIP::SipMessage> data);
    void OnOk(std::shared_ptr<SIP::SipMessage> data);
    void OnAck(std::shared_ptr<SIP::SipMessage> data);
    // Its ends.
    void OnCancel(std::shared_ptr<SIP::SipMessage> data);
    void onReqTerminated(std::shared_ptr<SIP::SipMessage> data);
    void OnBusy(std::shared_ptr<SIP::SipMessage> data);
    void OnUnavailable(std::shared_ptr<SIP::SipMessage> data);
    void OnBye(std::shared_ptr<SIP::SipMessage> data);
    // Requests and responses without a row of their own.
    void OnOtherRequest(std::shared_ptr<SIP::SipMessage> data);
    void OnOtherResponse(std::shared_ptr<SIP::SipMessage> data);

    // Takes a message of a forked request's call before the handlers above
    // see it: an answer of one of its devices, the sender's CANCEL or
    // retransmission, a request within a dialog that is not the call's own;
    // and drops a message of a call from neither of its devices (a stranger,
    // or another device of a number with several). True when it did
    // (relayed, answered, merged or dropped); false leaves the message to
    // its handler.
    bool takeForked(std::shared_ptr<SIP::SipMessage>& data);
    // Runs the forks' timers (devices that do not answer) and the routed
    // calls' (no answer, the next member's turn).
    void onTick();

    // The office's groups and forwardings: calls to those numbers are routed
    // from now on.
    // Whether they differ from those in force before.
    bool setRouting(Routing::Groups groups, Routing::Forwardings forwardings) {
        return _routing.set(std::move(groups), std::move(forwardings));
    }
    const Routing& routing() const noexcept { return _routing; }
    // Whether message comes from a device of a routed call on the side of
    // the number called (a group's member, a forwarding's target), which the
    // message's own numbers do not name.
    bool fromRoutedDevice(const SIP::SipMessage& message) const;

    // Delivers message to the address registered for destNumber; for a number
    // that is not registered, back to its sender as "SIP/2.0 404 Not Found"
    // (an ACK is dropped instead).
    // destNumber is read before the message is touched, so it may refer into
    // the message.
    void endHandle(std::string_view destNumber, std::shared_ptr<SIP::SipMessage> message);
    // The device a message for number goes to: its one device, or for a
    // number with several, the device a response's top Via names, else the
    // device of the message's call (the caller's device that sent the
    // INVITE, or the callee's device that answered it), else the one
    // refreshed last. Null when the number is not registered.
    std::shared_ptr<SIP::SipClient> deviceFor(std::string_view number, const SIP::SipMessage& message) const;
    // Sends message to device; without a device, the 404 of the delivery
    // rule (an ACK is dropped instead).
    void deliver(const std::shared_ptr<SIP::SipClient>& device, std::shared_ptr<SIP::SipMessage> message);

    // The session of this Call-ID line (long or compact form) or value, if
    // any.
    std::optional<std::shared_ptr<SIP::Session>> getSession(std::string_view callID) const;
    // Every session of number, for a dialog watcher that starts.
    void callsOf(std::string_view number, const Subscriptions::CallVisit& visit) const;

private:
    // An open session, and its place in the order of creation (a list through
    // the table's own nodes, so that the oldest is found without a scan and
    // an entry is unlinked in constant time).
    struct SessionEntry;
    using SessionNode = std::pair<const std::string_view, SessionEntry>;
    struct SessionEntry {
        std::shared_ptr<SIP::Session> session;
        // The number the call's INVITE was sent to.
        std::shared_ptr<SIP::SipClient> callee;
        // The device of the callee's number that answered the INVITE, once
        // one has: where the call goes on that side.
        std::shared_ptr<SIP::SipClient> answered;
        // The INVITE's CSeq number, and its top Via value by its hash: a
        // CANCEL of the call carries them.
        uint64_t inviteCSeq = 0;
        size_t inviteVia = 0;
        // The tags of the call's dialog: the caller's (its INVITE's From
        // tag), and the callee's (the first device's To tag in a 1xx, then
        // the answering device's); empty until known.
        std::string callerTag;
        std::string calleeTag;
        // The number the watchers see on the callee's side, when it is not
        // the number called (a call that went to one device of another
        // number: a Replaces, a pickup).
        std::string watchedAs;
        std::string_view calleeNumber() const { return watchedAs.empty() ? callee->number() : watchedAs; }
        SessionNode* older = nullptr;
        SessionNode* newer = nullptr;
    };
    using SessionTable = std::unordered_map<std::string_view, SessionEntry>;

    // Adds the session of invite under its own Call-ID value, dropping the
    // oldest one first when the table is full.
    void addSession(std::shared_ptr<SIP::Session> session, std::shared_ptr<SIP::SipClient> callee,
                    const SIP::SipMessage& invite);
    void removeSession(SessionTable::iterator it);
    // ringing: the 180 that makes the step, whose To tag is the callee's
    // side of the dialog until one answers.
    bool setCallState(std::string_view callID, SIP::Session::State state, const SIP::SipMessage* ringing = nullptr);
    // Removes the session and writes "Session has been disconnected between
    // <src> and <dest>[ because <reason>]"; nothing when there is no session.
    void endCall(std::string_view callID, std::string_view srcNumber, std::string_view destNumber,
                 std::string_view reason);
    // The notifier's view of the session under callID (a Call-ID line), now
    // in state; nothing when there is no such session.
    void callChanged(std::string_view callID, Subscriptions::CallState state);
    // The callee refused the call (486, 480): the session ends (see
    // endRefusedCall), and the refusal goes to the caller.
    void refused(std::shared_ptr<SIP::SipMessage> data);
    // Ends the session of a call that a final failure refused: " is busy"
    // for a 486, " is unavailable" for a 480, else " answered <status>" while
    // the call was not answered; nothing for a 487 (its CANCEL ended it).
    void endRefusedCall(const SIP::SipMessage& response);
    // Starts a fork of request when number has several devices (or, for a
    // request other than INVITE, its sender's number has): true when it did
    // and the request went to the devices. Only while some number has
    // several (the callers look first).
    bool fork(std::shared_ptr<SIP::SipMessage>& request, const std::shared_ptr<SIP::SipClient>& sender,
              std::string_view number);
    // Whether message, of a call in the session table, comes from neither of
    // the call's two devices: from another number's phone, or from another
    // device of a number with several.
    bool fromStranger(const SIP::SipMessage& message) const;
    // Whether a CANCEL may end its call: one without tags must come from the
    // caller's device and match the call's INVITE (CSeq number, top Via
    // value: its branch and sent-by); any other, and one of a call not in
    // the table, goes on as before.
    bool cancelsCall(const SIP::SipMessage& cancel) const;
    // The answer of a device to a forked request.
    bool takeForkAnswer(Forks::Fork& fork, std::shared_ptr<SIP::SipMessage>& data);
    // The final answer the sender of a fork gets once all its devices have
    // failed.
    void relayFinal(Forks::Fork& fork, std::shared_ptr<SIP::SipMessage> final);

    // Notes the callee's tag of response (of the call's INVITE) on its
    // session: the first ringing device's, then the answering one's.
    void noteCalleeTag(const SIP::SipMessage& response, bool answer);
    // An INVITE with a Replaces header that names a call in the table: to
    // the one device of that call the tags name (see replacedDevice); true
    // when it went. Otherwise false, and it is routed as any INVITE.
    bool replace(std::shared_ptr<SIP::SipMessage>& request, const std::shared_ptr<SIP::SipClient>& sender);
    // The device of the call entry that holds the dialog whose own tag (as
    // the receiver of an INVITE with Replaces sees it) is tag: the caller's
    // device that sent the INVITE, or the callee's device that answered or
    // rang with it; null when neither.
    std::shared_ptr<SIP::SipClient> replacedDevice(const SessionEntry& entry, std::string_view tag) const;
    // An INVITE to a pickup code: the ringing call it names is taken over
    // (see pickUp in the source); 480 when none rings.
    void pickUp(std::shared_ptr<SIP::SipMessage>& request, const std::shared_ptr<SIP::SipClient>& sender);
    // Sends request (a new call) to device alone, as the call's one branch,
    // with the Request-URI uri when not empty: the device answers for the
    // number called, and nothing else is rung after it.
    void sendToDevice(std::shared_ptr<SIP::SipMessage>& request, const std::shared_ptr<SIP::SipClient>& sender,
                      const std::shared_ptr<SIP::SipClient>& device, std::string uri);

    // A request to a routed number (a group, a number with a forwarding):
    // forked to the targets Routing names, step by step.
    void route(std::shared_ptr<SIP::SipMessage>& request, const std::shared_ptr<SIP::SipClient>& sender);
    // Takes the routed call of fork to number (reason: why, from: the number
    // it came from; none for the number called), following forwardings
    // "always" at once: true when some device rings for it. diversion, when
    // not empty, is the Diversion the step adds (a phone's own).
    bool step(Forks::Fork& fork, std::string number, std::optional<Routing::Reason> reason, std::string from,
              std::string diversion = {});
    // Rings the devices of number as branches of set: how many.
    size_t ring(Forks::Fork& fork, const std::string& number, unsigned set);
    // Rings the next member of a group in turn that has a device.
    bool ringNextMember(Forks::Fork& fork);
    // A branch failed: the next step of a routed call where one is due, else
    // the final answer once every branch has failed.
    void afterFailure(Forks::Fork& fork);
    // The routed call's timer is due: no answer, or the next member's turn.
    void routeDue(Forks::Fork& fork);
    // The final answer of a fork whose branches have all failed, as its
    // route has it (480 for a group or turns that rang no one, 486 when a
    // member was busy, 482 when only a loop was left).
    std::shared_ptr<SIP::SipMessage> finalOf(Forks::Fork& fork);
    // The server as the caller named it (its Request-URI's host and port):
    // where the Diversions and the targets' Request-URIs say the numbers are.
    std::string serverHost(const Forks::Fork& fork) const;
    // The same for a request's own Request-URI (the server's address when it
    // names no host).
    std::string requestHost(const SIP::SipMessage& request) const;
    // The number a 3xx's Contact names at this server, if any.
    std::string localTarget(const SIP::SipMessage& response, const SIP::SipClient& device) const;
    // A message of the fork's call straight to device, its Contact line
    // naming the server for number.
    // number may refer into data.
    void relayTo(const std::shared_ptr<SIP::SipClient>& device, const std::shared_ptr<SIP::SipMessage>& data,
                 std::string_view number);
    // A response to the caller: its Contact line, if any, names the server
    // for the callee, and it goes to the From number.
    void relayToCaller(std::shared_ptr<SIP::SipMessage> data);

    Registrar& _registrar;
    Replies& _replies;
    Subscriptions& _subscriptions;
    Forks _forks;
    Routing _routing;
    // Calls answered by another device than the callee's first (a device of
    // a number with several, a group's member, a forwarding's target, a
    // Replaces' or pickup's device), for 32 s after their session ended: the
    // answer to their BYE and a copy of the BYE still find that device, and
    // the gate still knows it.
    struct EndedCall {
        std::shared_ptr<SIP::SipClient> answered;
        std::string callee;
        Forks::Time until{};
    };
    std::unordered_map<std::string, EndedCall> _ended;
    Forks::Time _endedSweep{};
    const EndedCall* endedCall(std::string_view callID) const;
    // Some call went to a device of another number than its To number names
    // (a Replaces, a pickup): from then on, as for routed calls, such
    // devices are looked for.
    bool _targeted = false;
    size_t _maxSessions;
    // Keyed by a view of the value of the session's own Call-ID line.
    SessionTable _sessions;
    SessionNode* _oldestSession = nullptr;
    SessionNode* _newestSession = nullptr;
};

}  // namespace KORVALIN::VOIP::HANDLERS
