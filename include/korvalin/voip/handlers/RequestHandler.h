#pragma once

// Call control: dispatches each valid message by its method or status code,
// keeps the registry of clients (each registration with a lifetime, ended by
// onTick when it passes) and the table of call sessions, answers REGISTER,
// SUBSCRIBE and OPTIONS to the server, and relays every other request and
// response to the registered address of the other party. For the dialog and
// presence events it is the notifier (see Subscriptions): the NOTIFYs it
// sends on a call's steps and on registrations follow the message that
// caused them, and the tick sends their retransmissions. Every message
// leaves through OnHandledEvent. The tables are bounded. Receiver thread
// only; not locked.

#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/handlers/Authenticator.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/Registry.h"
#include "korvalin/voip/sip/Session.h"

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace KORVALIN::VOIP::HANDLERS {

class RequestHandler {
public:
    // Sends the message's current text as one datagram to the destination,
    // from the given local address of the server (0.0.0.0: the system picks).
    using OnHandledEvent =
        std::function<void(const sockaddr_in&, std::shared_ptr<SIP::SipMessage>, const in_addr&)>;

    // Most registered numbers; a REGISTER of a new number beyond them is
    // answered "SIP/2.0 503 Service Unavailable".
    static constexpr size_t MAX_CLIENTS = 100000;
    // Most open sessions; a new call beyond them drops the oldest session.
    static constexpr size_t MAX_SESSIONS = 100000;

    struct Limits {
        size_t maxClients = MAX_CLIENTS;
        size_t maxSessions = MAX_SESSIONS;
        // Dialog and presence subscriptions, in all and per subscriber
        // address; a SUBSCRIBE beyond them is answered 503.
        size_t maxSubscriptions = Subscriptions::MAX_SUBSCRIPTIONS;
        size_t maxSubscriptionsPerAddress = Subscriptions::MAX_PER_ADDRESS;
    };

    // The lifetime of a registration whose REGISTER asks for none, in seconds.
    static constexpr uint32_t DEFAULT_LIFETIME = 3600;

    // serverIp and serverPort go into the server Contact line. With serverIp
    // 0.0.0.0 the server's address is, for each message, the local address
    // that handle() is given (see there).
    RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent);
    // The same with other bounds for the tables, and the clock that the
    // registrations' lifetimes run on (the monotonic clock when empty).
    // With a store, the registrations it holds are restored first, with the
    // line "Registrations restored: <n>", and every change is kept there.
    // When the store holds passwords, authentication is on (see admit), with
    // the line "Authentication: on (<n> numbers with a password)".
    RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent,
                   Limits limits, SIP::SipRegistry::Clock clock = {},
                   std::unique_ptr<SIP::RegistryStore> store = nullptr);

    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Runs the handler for the message: a request by its method, a response
    // by its status code. OPTIONS to the server itself and PUBLISH are
    // answered by the server, a SUBSCRIBE for the dialog or presence event
    // is taken by the notifier, and an answer to one of the server's own
    // NOTIFYs goes no further; any other request or response is relayed by
    // the numbers of its To or From line. Text whose start line is neither a
    // request line nor a status line is dropped without a reply.
    //
    // local is the server's address the message arrived on. When the server
    // serves 0.0.0.0 it is the server's own address for this message: a
    // registration keeps it, and everything sent to a registered phone names,
    // in its Contact line, the address that phone registered to and leaves
    // from it; what goes back to the sender (a reply, a 404, the server's own
    // answers) names and leaves from local. With one address served, that
    // address is used throughout and local changes nothing.
    void handle(std::shared_ptr<SIP::SipMessage> request, const in_addr& local);
    // The same, as arrived on the address the server was given.
    void handle(std::shared_ptr<SIP::SipMessage> request);

    // Ends the registrations whose lifetime has passed, each with the line
    // "Registration expired: <number>", and writes the refreshes to the
    // store (at most twice a second); retransmits the NOTIFYs that are due
    // and ends the subscriptions whose time is up; reads the passwords again
    // when another process changed the store (see loadAccounts). Called
    // about ten times a second, between two messages.
    void onTick();

    // Passwords given directly rather than by a store (for a handler without
    // a file, as the fuzzer drives it): number -> HA1 for realm. Empty turns
    // authentication off.
    void usePasswords(std::string realm, Authenticator::Accounts accounts);

    // The session under exactly this Call-ID line, if any.
    std::optional<std::shared_ptr<SIP::Session>> getSession(const std::string& callID);

private:
    using Handler = std::function<void(std::shared_ptr<SIP::SipMessage>)>;

    void initHandlers();

    // The gate of authentication, run before any handler while numbers have
    // passwords; false when the message goes no further (it was answered or
    // dropped here):
    // - every datagram from a blocked address is dropped;
    // - a REGISTER needs an Authorization line that answers a challenge of
    //   ours for its From number, else "SIP/2.0 401 Unauthorized" with a new
    //   challenge;
    // - a request that starts something (one without a To tag, but CANCEL,
    //   ACK and OPTIONS to the server) needs the same in Proxy-Authorization,
    //   else "SIP/2.0 407 Proxy Authentication Required"; with another
    //   number's credentials, "SIP/2.0 403 Forbidden". The line is taken out
    //   before the request is relayed, as from every request that passes;
    // - the ACK of such a challenge (its To tag is the challenge's) is
    //   absorbed;
    // - responses, CANCEL and requests within a dialog pass only from the
    //   registered address of the phone that sends them (a response's To
    //   number, a request's From number); other requests are answered 403,
    //   other responses and ACKs dropped.
    bool admit(std::shared_ptr<SIP::SipMessage>& request);
    // Takes the Proxy-Authorization lines out of a request that is relayed:
    // the other phone never sees them.
    static void removeCredentials(SIP::SipMessage& message);
    // Whether source is the address number is registered from.
    bool fromPhoneOf(std::string_view number, const sockaddr_in& source) const;
    // A reply of the server's own to request, at its sender: startLine, the
    // request's Via, From, To (with tag unless it has one), Call-ID and CSeq
    // lines, then line (if any).
    void answerWith(const SIP::SipMessage& request, std::string_view startLine, std::string_view line,
                    std::string_view tag);
    // Reads the passwords from the store; writes the authentication line when
    // their count changed, and ends the registrations of numbers that have
    // none while authentication is on, or whose password was removed.
    void loadAccounts();
    void setPasswords(std::string realm, Authenticator::Accounts accounts);

    std::optional<std::shared_ptr<SIP::SipClient>> findClient(std::string_view number) const;
    // Registers a number that is not registered yet: "New Client: <number>".
    void registerClient(std::shared_ptr<SIP::SipClient> client, uint64_t lifetime);

    // Delivers message to the address registered for destNumber; for a number
    // that is not registered, back to its sender as "SIP/2.0 404 Not Found".
    // destNumber is read before the message is touched, so it may refer into
    // the message.
    void endHandle(std::string_view destNumber, std::shared_ptr<SIP::SipMessage> message);

    // The server's address as the phone registered under destNumber knows
    // it; for a number not registered, the address the current message
    // arrived on. Always the given address when the server serves one.
    in_addr serverAddressFor(std::string_view destNumber) const;
    // "Contact: <sip:N@address:serverPort;transport=UDP>", written into
    // _line; valid until the next use of _line.
    std::string_view serverContact(std::string_view number, const in_addr& address);
    // Replaces the message's Contact header line, if it has one, by the server
    // Contact line for number at address.
    void replaceContactHeader(SIP::SipMessage& message, std::string_view number, const in_addr& address);

    void OnRegister(std::shared_ptr<SIP::SipMessage> data);
    void OnSubscribe(std::shared_ptr<SIP::SipMessage> data);
    // The answer to a SUBSCRIBE that the notifier takes, to the sender.
    void answerSubscription(const SIP::SipMessage& request, const Subscriptions::Answer& answer);
    // Takes a response that answers one of the server's own NOTIFYs: true
    // when it did, and then nothing else may relay or refuse it.
    bool takeNotifyAnswer(const SIP::SipMessage& response);
    // The notifier's view of the session under callID (a Call-ID line), now
    // in state; nothing when there is no such session.
    void callChanged(std::string_view callID, Subscriptions::CallState state);
    // Every session of number, for a dialog watcher that starts.
    void callsOf(std::string_view number, const Subscriptions::CallVisit& visit) const;
    void OnInvite(std::shared_ptr<SIP::SipMessage> data);
    void OnTrying(std::shared_ptr<SIP::SipMessage> data);
    void OnRinging(std::shared_ptr<SIP::SipMessage> data);
    void OnOk(std::shared_ptr<SIP::SipMessage> data);
    void OnAck(std::shared_ptr<SIP::SipMessage> data);
    void OnCancel(std::shared_ptr<SIP::SipMessage> data);
    void onReqTerminated(std::shared_ptr<SIP::SipMessage> data);
    void OnBusy(std::shared_ptr<SIP::SipMessage> data);
    void OnUnavailable(std::shared_ptr<SIP::SipMessage> data);
    void OnBye(std::shared_ptr<SIP::SipMessage> data);
    // Requests and responses without a row of their own.
    void OnOtherRequest(std::shared_ptr<SIP::SipMessage> data);
    void OnOtherResponse(std::shared_ptr<SIP::SipMessage> data);
    // The server's own answer to OPTIONS (200) or PUBLISH (405), to the sender.
    void answerServerRequest(const SIP::SipMessage& request, std::string_view startLine);

    bool setCallState(std::string_view callID, SIP::Session::State state);
    // Removes the session and writes "Session has been disconnected between
    // <src> and <dest>[ because <reason>]"; nothing when there is no session.
    void endCall(std::string_view callID, std::string_view srcNumber, std::string_view destNumber,
                 std::string_view reason);

    // Keyed by the constants of SipMessageTypes: methods, and the exact status
    // lines of the responses.
    std::unordered_map<std::string_view, Handler> _handlers;
    // Response handlers by status code, so that a peer's own reason phrase
    // ("SIP/2.0 200 Answering") reaches the same handler.
    std::unordered_map<std::string_view, Handler> _responseHandlers;

    // Made with a store (or by usePasswords).
    std::unique_ptr<Authenticator> _auth;
    // The clock of the registrations, which the authenticator and the
    // subscriptions share.
    SIP::SipRegistry::Clock _clock;
    // The REGISTER being handled answered a challenge for its number.
    bool _authenticated = false;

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

    // Keyed by a view of the session's own Call-ID line.
    SessionTable _sessions;
    SessionNode* _oldestSession = nullptr;
    SessionNode* _newestSession = nullptr;
    Limits _limits;
    SIP::SipRegistry _registry;
    // When the tick last wrote the refreshes to the store.
    std::chrono::steady_clock::time_point _lastSave{};
    Subscriptions _subscriptions;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onNewClient;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onUnregister;
    OnHandledEvent _onHandled;
    std::string _serverIp;
    int _serverPort;
    // The address served (serverIp read as the endpoint reads it), and whether
    // it is 0.0.0.0.
    in_addr _boundAddress{};
    bool _anyAddress = false;
    // The local address of the message being handled.
    in_addr _local{};
    // "@address:serverPort;transport=UDP>", the end of the server Contact
    // line for _contactAddress; made again only when the address changes.
    in_addr _contactAddress{};
    std::string _contactSuffix;
    // The lines the handlers write into messages are made here, so that the
    // buffer is reused rather than allocated for each message.
    std::string _line;
    // Those of a REGISTER's reply besides its Contact line (in _line), which
    // go in together.
    std::string _viaLine;
    std::string _toLine;
    std::string _expiresLine;
};

}  // namespace KORVALIN::VOIP::HANDLERS
