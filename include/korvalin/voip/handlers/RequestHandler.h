#pragma once

// Call control, as a table of contents: which unit each valid message goes
// to, and in which order they see it (see handle).
//
// - Replies: the server's own replies, and every datagram sent.
// - Authenticator: the gate, while numbers have passwords.
// - Registrar: REGISTER, the registry of clients and its file.
// - CallRelay: the table of sessions, a call's steps, the delivery rule, and
//   the forks of requests to numbers with several devices (Forks).
// - Subscriptions: the notifier of the dialog and presence events; the
//   NOTIFYs of a call's step go out just before the relayed message, those
//   of a registration just after its reply, and the tick sends their
//   retransmissions.
//
// Every message leaves through OnHandledEvent. The tables are bounded.
// Receiver thread only; not locked.

#include "korvalin/voip/handlers/Authenticator.h"
#include "korvalin/voip/handlers/CallRelay.h"
#include "korvalin/voip/handlers/Registrar.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/handlers/Subscriptions.h"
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
    using OnHandledEvent = Replies::Send;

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
    static constexpr uint32_t DEFAULT_LIFETIME = Registrar::DEFAULT_LIFETIME;

    // serverIp and serverPort go into the server Contact line. With serverIp
    // 0.0.0.0 the server's address is, for each message, the local address
    // that handle() is given (see there).
    RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent);
    // The same with other bounds for the tables, and the clock that the
    // registrations' lifetimes run on (the monotonic clock when empty).
    // With a store, the registrations it holds are restored first, with the
    // line "Registrations restored: <n>", and every change is kept there.
    // When the store holds passwords, authentication is on (see Authenticator::admit), with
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
    // when another process changed the store (see loadPasswords). Called
    // about ten times a second, between two messages.
    void onTick();

    // Passwords given directly rather than by a store (for a handler without
    // a file, as the fuzzer drives it): number -> HA1 for realm. Empty turns
    // authentication off.
    void usePasswords(std::string realm, Authenticator::Accounts accounts);
    // Puts the office's groups and forwardings in force, with the line
    // "Routing: <n> groups, <m> numbers forwarded" when they changed.
    void useRouting(Routing::Groups groups, Routing::Forwardings forwardings);

    // The session under exactly this Call-ID line, if any.
    std::optional<std::shared_ptr<SIP::Session>> getSession(const std::string& callID);

private:
    using Handler = std::function<void(std::shared_ptr<SIP::SipMessage>)>;

    void initHandlers();
    // Reads the passwords from the store and puts them in force.
    void loadPasswords();
    // Reads the groups and forwardings from the store and puts them in force.
    void loadRouting();
    // Makes the gate, which asks the relay who answers for a routed call.
    void makeGate();
    // Puts passwords in force: the gate takes them (and says so when their
    // count changed), and the registrations of numbers that have none while
    // authentication is on, or whose password was removed, end.
    void setPasswords(std::string realm, Authenticator::Accounts accounts);
    // A SUBSCRIBE: the notifier takes the events it serves; any other event
    // is accepted without state, and no NOTIFY follows.
    void OnSubscribe(std::shared_ptr<SIP::SipMessage> data);

    // Keyed by the constants of SipMessageTypes: methods, and the exact status
    // lines of the responses.
    std::unordered_map<std::string_view, Handler> _handlers;
    // Response handlers by status code, so that a peer's own reason phrase
    // ("SIP/2.0 200 Answering") reaches the same handler.
    std::unordered_map<std::string_view, Handler> _responseHandlers;

    // The clock of the registrations, which the gate and the notifier share.
    SIP::SipRegistry::Clock _clock;
    // The units, in the order they are made: each may call those above it.
    Replies _replies;
    Subscriptions _subscriptions;
    Registrar _registrar;
    CallRelay _relay;
    // The gate: made with a store (or by usePasswords).
    std::unique_ptr<Authenticator> _auth;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onNewClient;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onUnregister;
};

}  // namespace KORVALIN::VOIP::HANDLERS
