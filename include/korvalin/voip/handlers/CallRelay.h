#pragma once

// The call relay: every request and response that is not the server's to
// answer goes on to the registered address of the other party, and the calls
// in progress are followed as sessions.
//
// Owns: the table of sessions (bounded: a new call beyond the bound drops
// the oldest session), each with the client its INVITE was sent to.
// Answers: nothing itself; it relays. The delivery rule (endHandle) turns a
// message for a number that is not registered back to its sender as a 404.
// Calls: Registrar to find the parties, Replies for the server Contact line
// and every send, Subscriptions with each step of a call (the notifier's
// dialog watchers).
// Receiver thread only; not locked.

#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/Session.h"

#include <cstddef>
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
    CallRelay(Registrar& registrar, Replies& replies, Subscriptions& subscriptions, size_t maxSessions);

    CallRelay(const CallRelay&) = delete;
    CallRelay& operator=(const CallRelay&) = delete;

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

    // Delivers message to the address registered for destNumber; for a number
    // that is not registered, back to its sender as "SIP/2.0 404 Not Found"
    // (an ACK is dropped instead).
    // destNumber is read before the message is touched, so it may refer into
    // the message.
    void endHandle(std::string_view destNumber, std::shared_ptr<SIP::SipMessage> message);

    // The session under exactly this Call-ID line, if any.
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
        SessionNode* older = nullptr;
        SessionNode* newer = nullptr;
    };
    using SessionTable = std::unordered_map<std::string_view, SessionEntry>;

    // Adds a session under its own Call-ID line, dropping the oldest one
    // first when the table is full.
    void addSession(std::shared_ptr<SIP::Session> session, std::shared_ptr<SIP::SipClient> callee);
    void removeSession(SessionTable::iterator it);
    bool setCallState(std::string_view callID, SIP::Session::State state);
    // Removes the session and writes "Session has been disconnected between
    // <src> and <dest>[ because <reason>]"; nothing when there is no session.
    void endCall(std::string_view callID, std::string_view srcNumber, std::string_view destNumber,
                 std::string_view reason);
    // The notifier's view of the session under callID (a Call-ID line), now
    // in state; nothing when there is no such session.
    void callChanged(std::string_view callID, Subscriptions::CallState state);
    // The callee refused the call (why: " is busy"): the session ends, and
    // the refusal goes to the caller.
    void refused(std::shared_ptr<SIP::SipMessage> data, std::string_view why);
    // A response to the caller: its Contact line, if any, names the server
    // for the callee, and it goes to the From number.
    void relayToCaller(std::shared_ptr<SIP::SipMessage> data);

    Registrar& _registrar;
    Replies& _replies;
    Subscriptions& _subscriptions;
    size_t _maxSessions;
    // Keyed by a view of the session's own Call-ID line.
    SessionTable _sessions;
    SessionNode* _oldestSession = nullptr;
    SessionNode* _newestSession = nullptr;
};

}  // namespace KORVALIN::VOIP::HANDLERS
