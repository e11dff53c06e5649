#pragma once

// The registrar: which phone has which number, and until when.
//
// Owns: the registry of clients (SipRegistry: each registration with its
// lifetime, ended by onTick when it passes) and, through it, the registry
// file; when the passwords were last read from that file.
// Answers: REGISTER (a registration, a refresh, a move, a sign-out), with
// the request rewritten into its reply; a "Contact: *" that is not alone
// with a lifetime of 0 with "SIP/2.0 400 Bad Request". A number with a password may have
// several devices (SipRegistry::MAX_DEVICES), each proven by the password and
// registered on its own; one without keeps one device; and, for the other units, who is
// registered, from where, and which of the server's addresses a phone knows.
// Calls: Replies for every answer, Subscriptions when a number's presence
// changes.
// Receiver thread only; not locked.

#include "korvalin/voip/handlers/Routing.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/Registry.h"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

class Replies;
class Subscriptions;

class Registrar {
public:
    // The lifetime of a registration whose REGISTER asks for none, in seconds.
    static constexpr uint32_t DEFAULT_LIFETIME = 3600;

    // maxClients: the most numbers registered; a REGISTER of a new number
    // beyond them is answered "SIP/2.0 503 Service Unavailable". With a
    // store, the registry is kept there.
    Registrar(Replies& replies, Subscriptions& subscriptions, SIP::SipRegistry::Clock clock, size_t maxClients,
              std::unique_ptr<SIP::RegistryStore> store);

    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

    // Restores the registrations the store holds, with the line
    // "Registrations restored: <n>".
    void restore();
    bool hasStore() const noexcept { return _registry.hasStore(); }

    // A REGISTER; authenticated when it answered a challenge for its number
    // (then it is the owner's device, from wherever it comes).
    void OnRegister(std::shared_ptr<SIP::SipMessage> data, bool authenticated);

    // The phone registered under number, if any.
    std::optional<std::shared_ptr<SIP::SipClient>> findClient(std::string_view number) const;
    bool isRegistered(std::string_view number) const { return _registry.find(number) != nullptr; }
    // Whether any number has more than one device now: while none has, a
    // number's device is the one registered under it.
    bool severalDevicesAnywhere() const noexcept { return _registry.deviceTotal() > _registry.size(); }
    // The devices of number, in the order they were added.
    SIP::SipRegistry::Devices devicesOf(std::string_view number) const { return _registry.devices(number); }
    // The device of number registered from address, if any.
    std::shared_ptr<SIP::SipClient> deviceAt(std::string_view number, const sockaddr_in& address) const {
        const auto* device = _registry.findDevice(number, address);
        return device ? device->client : nullptr;
    }
    // Whether source is the address of one of number's devices.
    bool fromPhoneOf(std::string_view number, const sockaddr_in& source) const;
    // The server's address as the phone registered under number knows it;
    // for a number not registered, the address the current message arrived
    // on. Always the given address when the server serves one.
    in_addr serverAddressFor(std::string_view number) const;

    // Ends the registrations whose lifetime has passed, each with the line
    // "Registration expired: <number>", and writes the refreshes to the
    // store (at most twice a second). True when it wrote them and another
    // process changed the store meanwhile: then the passwords are to be
    // read again (readPasswords).
    bool onTick();
    // Numbers with passwords: number -> HA1 (hex MD5 of number:realm:password).
    using Accounts = std::unordered_map<std::string, std::string>;
    struct Passwords {
        std::string realm;
        Accounts accounts;
    };
    // The passwords in the store; nothing (and a line on standard error)
    // when the file cannot be read.
    std::optional<Passwords> readPasswords() const;
    // The groups and forwardings in the store, likewise.
    struct RoutingTable {
        Routing::Groups groups;
        Routing::Forwardings forwardings;
    };
    std::optional<RoutingTable> readRouting() const;
    // The registered numbers that must go when accounts are the passwords in
    // force: every number without one while there are any, and those that
    // had one (had) and lost it.
    std::vector<std::string> withoutPassword(const Accounts& accounts,
                                             const std::function<bool(std::string_view)>& had) const;
    // Ends their registrations, each with "Registration ended: <number> has
    // no password".
    void endWithoutPassword(const std::vector<std::string>& numbers);

private:
    struct Contacts;
    struct ContactPlan;
    // The Contact lines of a REGISTER: views into its text.
    static Contacts readContacts(const SIP::SipMessage& request);
    // The lifetime and instance of the sender's own contact, and, of a
    // REGISTER with several contacts, those that name other devices of
    // number.
    ContactPlan planContacts(const SIP::SipMessage& request, const Contacts& contacts,
                             std::string_view number) const;
    // "SIP/2.0 400 Bad Request" to a "Contact: *" beside another contact or
    // a lifetime, with the line "Registration refused: <number> sent Contact
    // * with a lifetime or another contact".
    void badRequest(const SIP::SipMessage& request, const std::string& number);
    // Removes the Contact lines after the first: the reply names the
    // registrations in one place.
    static void dropLaterContacts(SIP::SipMessage& request, const Contacts& contacts);
    // A REGISTER proven by the password of number, which is registered: a
    // refresh, move or sign-out of one of its devices, one more device
    // ("New device: <number> at <ip>:<port> (<n> devices)"), a new device in
    // the place of the one at its address, the removal or refresh of other
    // devices its contacts name, or with "Contact: *" the end of them all.
    void registerDevice(std::shared_ptr<SIP::SipMessage> data, const std::string& number,
                        const Contacts& contacts);
    // "<what><number> at <where> (<count> device[s])".
    static void writeDeviceLine(std::string_view what, std::string_view number, std::string_view where,
                                size_t count);
    // Registers a number that is not registered yet: "New Client: <number>".
    void registerClient(std::shared_ptr<SIP::SipClient> client, uint64_t lifetime);

    Replies& _replies;
    Subscriptions& _subscriptions;
    SIP::SipRegistry::Clock _clock;
    size_t _maxClients;
    SIP::SipRegistry _registry;
    // When the tick last wrote the refreshes to the store.
    std::chrono::steady_clock::time_point _lastSave{};
};

}  // namespace KORVALIN::VOIP::HANDLERS
