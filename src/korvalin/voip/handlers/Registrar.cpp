#include "korvalin/voip/handlers/Registrar.h"

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iostream>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::addressText;
using SIP::sameAddress;

using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipStatusLines;

Registrar::Registrar(Replies& replies, Subscriptions& subscriptions, SIP::SipRegistry::Clock clock,
                     size_t maxClients, std::unique_ptr<SIP::RegistryStore> store)
    : _replies(replies),
      _subscriptions(subscriptions),
      _clock(clock),
      _maxClients(maxClients),
      _registry(std::move(clock), maxClients, std::move(store)) {}

void Registrar::restore() {
    UTILS::writeLine({"Registrations restored: ", std::to_string(_registry.restore(_maxClients))});
}

std::optional<std::shared_ptr<SipClient>> Registrar::findClient(std::string_view number) const {
    if (const auto* entry = _registry.find(number)) {
        return entry->client;
    }
    return std::nullopt;
}

bool Registrar::fromPhoneOf(std::string_view number, const sockaddr_in& source) const {
    return _registry.findDevice(number, source) != nullptr;
}

in_addr Registrar::serverAddressFor(std::string_view number) const {
    if (!_replies.anyAddress()) {
        return _replies.boundAddress();
    }
    const auto* entry = _registry.find(number);
    return entry ? _replies.serverAddressFor(*entry->client) : _replies.local();
}

void Registrar::registerClient(std::shared_ptr<SipClient> client, uint64_t lifetime) {
    UTILS::writeLine({"New Client: ", client->number()});
    _registry.add(std::move(client), _registry.endAfter(lifetime));
}

bool Registrar::onTick() {
    // Writing the refreshes is a transaction of the file: twice a second is
    // often enough (see SipRegistry::saveRefreshes).
    constexpr std::chrono::milliseconds SAVE_INTERVAL{500};
    _registry.expire(SIP::SipRegistry::LapsedDevice([this](const std::shared_ptr<SipClient>& client, size_t left) {
        if (left > 0) {
            // One of the number's devices; the others stay.
            writeDeviceLine("Device removed: ", client->number(), addressText(client->address()), left);
            return;
        }
        UTILS::writeLine({"Registration expired: ", client->number()});
        _subscriptions.presenceChanged(client->number());
    }));
    const auto now = _clock();
    if (now - _lastSave < SAVE_INTERVAL && now >= _lastSave) {
        return false;
    }
    _lastSave = now;
    _registry.saveRefreshes();
    // An account command on the same file, while we run: seen within a
    // second, looked for as often as the refreshes are written.
    return _registry.hasStore() && _registry.store()->changedElsewhere();
}

std::optional<Registrar::Passwords> Registrar::readPasswords() const {
    SIP::RegistryStore& store = *_registry.store();
    Passwords passwords;
    try {
        for (auto& account : store.accounts()) {
            passwords.accounts.emplace(std::move(account.number), std::move(account.ha1));
        }
    } catch (const SIP::RegistryStore::Error& error) {
        // The passwords in force stay so until the file can be read.
        std::cerr << error.what() << std::endl;
        return std::nullopt;
    }
    passwords.realm = store.realm();
    return passwords;
}

std::vector<std::string> Registrar::withoutPassword(const Accounts& accounts,
                                                    const std::function<bool(std::string_view)>& had) const {
    std::vector<std::string> numbers;
    _registry.forEach([&](const SIP::SipRegistry::Entry& entry) {
        const std::string& number = entry.client->number();
        if (accounts.count(number) == 0 && (!accounts.empty() || had(number))) {
            numbers.push_back(number);
        }
    });
    // A number with several devices is seen once per device.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

void Registrar::endWithoutPassword(const std::vector<std::string>& numbers) {
    for (const std::string& number : numbers) {
        _registry.remove(number);
        UTILS::writeLine({"Registration ended: ", number, " has no password"});
        _subscriptions.presenceChanged(number);
    }
}

void Registrar::OnRegister(std::shared_ptr<SipMessage> data, bool authenticated) {
    // A copy: the message is rewritten below.
    const std::string number(data->fromNumber());
    if (authenticated && _registry.find(number) != nullptr) {
        // The owner's device, proven by the number's password: one of its
        // devices, or one more.
        registerDevice(std::move(data), number);
        return;
    }
    const uint64_t lifetime = SIP::TEXT::requestedLifetime(*data, DEFAULT_LIFETIME);
    const sockaddr_in source = data->source();
    const in_addr local = _replies.local();

    // Who asks: the registered phone itself (a refresh, or its sign-out), the
    // same device from another address (its SIP stack restarted on another
    // port, or a phone with the same +sip.instance that moved), or anyone
    // else, who may not change a live registration.
    std::string_view startLine = SipMessageTypes::OK;
    bool signOut = false;
    // The registration began, moved or ended: its presence watchers hear of
    // it once the phone has its answer.
    bool presence = false;
    if (const auto* entry = _registry.find(number)) {
        const SipClient& registered = *entry->client;
        // The instance is read only where the address does not tell.
        const bool sameIp = registered.address().sin_addr.s_addr == source.sin_addr.s_addr;
        const std::string_view instance =
            sameIp && sameAddress(registered.address(), source) ? std::string_view() : SIP::TEXT::instanceOf(*data);
        const bool sameDevice = sameIp || (!registered.instance().empty() && registered.instance() == instance);
        if (!sameDevice) {
            startLine = SipStatusLines::FORBIDDEN;
            UTILS::writeLine({"Registration refused: ", number, " is registered from another address"});
        } else if (lifetime == 0) {
            signOut = true;
        } else if (!sameAddress(registered.address(), source)) {
            UTILS::writeLine({"Client moved: ", number});
            presence = true;
            _registry.replace(std::make_shared<SipClient>(number, source, instance, local),
                              _registry.endAfter(lifetime));
        } else if (!_replies.anyAddress() || registered.local().s_addr == local.s_addr) {
            _registry.renew(*entry, _registry.endAfter(lifetime));
        } else {
            // The same phone, now sending to another of our addresses: that
            // is the one it is named and sent from now on. No line.
            _registry.replace(std::make_shared<SipClient>(number, source, registered.instance(), local),
                              _registry.endAfter(lifetime));
        }
    } else if (lifetime == 0) {
        // A sign-out of a number that is not registered: the 404 of the
        // delivery rule, to the sender.
        signOut = true;
        startLine = SipMessageTypes::NOT_FOUND;
    } else if (_registry.size() >= _maxClients) {
        startLine = SipStatusLines::SERVICE_UNAVAILABLE;
    } else {
        registerClient(std::make_shared<SipClient>(number, source, SIP::TEXT::instanceOf(*data), local), lifetime);
        presence = true;
    }

    // The request itself becomes the reply. Its Expires line says how long
    // the registration lasts (RFC 3261 §10.3, step 8).
    _replies.rewriteRegister(*data, startLine, number, static_cast<long long>(lifetime));

    // The registration ends before its sign-out is acknowledged (it is out of
    // the registry file by then); its line follows the reply.
    if (signOut) {
        _registry.remove(number);
    }
    // Every answer goes to the sender, whatever is registered.
    _replies.toSender(std::move(data));
    if (signOut) {
        UTILS::writeLine({"unregister client: ", number});
        presence = startLine == SipMessageTypes::OK;
    }
    if (presence) {
        _subscriptions.presenceChanged(number);
    }
}

void Registrar::registerDevice(std::shared_ptr<SipMessage> data, const std::string& number) {
    const uint64_t lifetime = SIP::TEXT::requestedLifetime(*data, DEFAULT_LIFETIME);
    const sockaddr_in source = data->source();
    const in_addr local = _replies.local();
    const std::string_view instance = SIP::TEXT::instanceOf(*data);
    const bool everyDevice =
        lifetime == 0 && SIP::TEXT::trimBlanks(SipMessage::valueOf(data->contact())) == "*";

    // Which of the number's devices sends: the one with its +sip.instance
    // when it names one (RFC 5626), else the one at its IP address (a phone
    // restarted on another port is the same device), at its very address
    // first.
    const SIP::SipRegistry::Entry* device = nullptr;
    if (!instance.empty()) {
        for (const auto* entry : _registry.devices(number)) {
            if (entry->client->instance() == instance) {
                device = entry;
            }
        }
    } else if (!(device = _registry.findDevice(number, source))) {
        for (const auto* entry : _registry.devices(number)) {
            if (entry->client->instance().empty() &&
                entry->client->address().sin_addr.s_addr == source.sin_addr.s_addr) {
                device = entry;
            }
        }
    }

    bool ended = false;
    if (everyDevice) {
        // "Contact: *" with "Expires: 0": every device of the number (RFC
        // 3261 §10.2.2).
        ended = true;
    } else if (lifetime == 0) {
        if (device != nullptr) {
            if (_registry.deviceCount(number) == 1) {
                ended = true;
            } else {
                const std::string where = addressText(device->client->address());
                const size_t left = _registry.removeDevice(*device);
                writeDeviceLine("Device removed: ", number, where, left);
            }
        }
    } else if (device != nullptr) {
        if (!sameAddress(device->client->address(), source)) {
            UTILS::writeLine({"Client moved: ", number});
            _registry.replaceDevice(*device, std::make_shared<SipClient>(number, source, instance, local),
                                    _registry.endAfter(lifetime));
        } else if (!_replies.anyAddress() || device->client->local().s_addr == local.s_addr) {
            _registry.renew(*device, _registry.endAfter(lifetime));
        } else {
            _registry.replaceDevice(*device,
                                    std::make_shared<SipClient>(number, source, device->client->instance(), local),
                                    _registry.endAfter(lifetime));
        }
    } else {
        // One more device. The eleventh takes the place of the one refreshed
        // longest ago: a phone restarted on new ports many times never locks
        // itself out.
        const auto* oldest = _registry.deviceCount(number) >= SIP::SipRegistry::MAX_DEVICES
                                 ? _registry.refreshedLongestAgo(number)
                                 : nullptr;
        const std::string dropped = oldest ? addressText(oldest->client->address()) : std::string();
        _registry.addDevice(std::make_shared<SipClient>(number, source, instance, local),
                            _registry.endAfter(lifetime));
        const size_t count = _registry.deviceCount(number);
        if (!dropped.empty()) {
            writeDeviceLine("Device removed: ", number, dropped, count - 1);
        }
        writeDeviceLine("New device: ", number, addressText(source), count);
    }

    // The reply lists the number's devices, each with its own lifetime
    // (RFC 3261 §10.3 step 8); with one device, it names the server as it
    // always has.
    const auto devices = _registry.devices(number);
    if (ended || devices.size() < 2) {
        _replies.rewriteRegister(*data, SipMessageTypes::OK, number, static_cast<long long>(lifetime));
    } else {
        std::string contacts;
        for (const auto* entry : devices) {
            if (!contacts.empty()) {
                contacts.append(SIP::TEXT::CRLF);
            }
            contacts.append("Contact: <sip:").append(number).append("@").append(addressText(entry->client->address()));
            contacts.append(">;expires=");
            const auto now = _registry.now();
            const uint64_t steps = entry->end > now ? entry->end - now : 0;
            // Whole seconds left, rounded down: never more than was granted
            // (the end was rounded up to a step, now() down).
            SIP::TEXT::appendDecimal(contacts, static_cast<unsigned>(entry->end == SIP::SipRegistry::NEVER
                                                                         ? UINT32_MAX
                                                                         : steps / SIP::SipRegistry::STEPS_PER_SECOND));
            if (!entry->client->instance().empty()) {
                contacts.append(";+sip.instance=\"").append(entry->client->instance()).append("\"");
            }
        }
        _replies.rewriteRegister(*data, SipMessageTypes::OK, number, static_cast<long long>(lifetime), contacts);
    }
    if (ended) {
        _registry.remove(number);
    }
    _replies.toSender(std::move(data));
    if (ended) {
        UTILS::writeLine({"unregister client: ", number});
        _subscriptions.presenceChanged(number);
    }
}

void Registrar::writeDeviceLine(std::string_view what, std::string_view number, std::string_view where,
                                size_t count) {
    UTILS::writeLine({what, number, " at ", where, " (", std::to_string(count), count == 1 ? " device)" : " devices)"});
}

}  // namespace KORVALIN::VOIP::HANDLERS
