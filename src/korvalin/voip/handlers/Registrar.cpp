#include "korvalin/voip/handlers/Registrar.h"

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/handlers/Subscriptions.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::addressText;
using SIP::sameAddress;

using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipStatusLines;
namespace TEXT = SIP::TEXT;

// The Contact lines of a REGISTER. Most have one line with one contact: then
// the first line is all there is to read, and nothing is copied.
struct Registrar::Contacts {
    // Every contact of every line, when there are two or more; else none.
    std::vector<std::string_view> several;
    // The Contact lines after the first: the reply goes without them.
    std::vector<std::string_view> laterLines;
    // "*": every registration of the number (RFC 3261 §10.2.2).
    bool star = false;
};

// What a REGISTER with several contacts asks of the sender's device and of
// the number's other devices (see planContacts).
struct Registrar::ContactPlan {
    // Whether a contact is the sender's own; when none is, lifetime and
    // instance are those of the first contact.
    bool own = true;
    uint64_t lifetime = 0;
    std::string_view instance;
    struct Other {
        sockaddr_in address;
        uint64_t lifetime;
    };
    // The other devices named, each by its address.
    std::vector<Other> others;
};

namespace {

// Appends the contacts of a Contact value: its pieces between the commas
// outside a quoted display name and outside angle brackets, without the
// blanks around them; empty pieces are passed over.
void splitContacts(std::string_view value, std::vector<std::string_view>& contacts) {
    bool quoted = false;
    bool bracketed = false;
    size_t begin = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            const char c = value[i];
            if (bracketed) {
                bracketed = c != '>';
                continue;
            }
            if (quoted) {
                if (c == '\\' && i + 1 < value.size()) {
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                }
                continue;
            }
            if (c == '"' || c == '<') {
                quoted = c == '"';
                bracketed = c == '<';
                continue;
            }
            if (c != ',') {
                continue;
            }
        }
        const std::string_view piece = TEXT::trimBlanks(value.substr(begin, i - begin));
        if (!piece.empty()) {
            contacts.push_back(piece);
        }
        begin = i + 1;
    }
}

// The value of the parameter called name (in any case) of one contact, as
// splitContacts gives it: the parameters follow the ">" of a URI in angle
// brackets, else the URI's first ";" (RFC 3261 §20.10). A parameter without
// "=" has the empty value.
std::optional<std::string_view> parameterOf(std::string_view contact, std::string_view name) {
    size_t at = 0;
    if (!contact.empty() && contact.front() == '"') {
        // A quoted display name may hold any of the characters looked for.
        for (at = 1; at < contact.size() && contact[at] != '"'; ++at) {
            at += contact[at] == '\\' ? 1 : 0;
        }
    }
    const size_t open = contact.find('<', at);
    if (open != std::string_view::npos) {
        at = contact.find('>', open);
    }
    at = at == std::string_view::npos ? at : contact.find(';', at);
    while (at != std::string_view::npos) {
        const size_t next = contact.find(';', at + 1);
        const std::string_view param =
            contact.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        if (TEXT::equalsNoCase(TEXT::trimBlanks(param.substr(0, equals)), name)) {
            return equals == std::string_view::npos ? std::string_view() : TEXT::trimBlanks(param.substr(equals + 1));
        }
        at = next;
    }
    return std::nullopt;
}

// The lifetime one contact asks for: its expires parameter, else the
// request's Expires header, else byDefault (RFC 3261 §10.2.1.1).
uint64_t lifetimeOf(std::string_view contact, const SipMessage& request, uint64_t byDefault) {
    if (const auto param = parameterOf(contact, "expires")) {
        if (const auto value = TEXT::seconds(*param)) {
            return *value;
        }
    }
    return TEXT::seconds(SipMessage::valueOf(request.expires())).value_or(byDefault);
}

// The +sip.instance of one contact without its quotes; empty when it has
// none.
std::string_view instanceIn(std::string_view contact) {
    std::string_view value = parameterOf(contact, "+sip.instance").value_or(std::string_view());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// The IPv4 address and port that a contact's URI names (5060 when it names
// no port); nothing when its host is no IPv4 address.
std::optional<sockaddr_in> uriAddress(std::string_view contact) {
    std::string_view uri = TEXT::uriOf(contact);
    uri = uri.substr(std::min(uri.find(':'), uri.size()));
    if (const size_t at = uri.find('@'); at != std::string_view::npos) {
        uri = uri.substr(at + 1);
    } else if (!uri.empty()) {
        uri.remove_prefix(1);  // the scheme's colon
    }
    uri = uri.substr(0, uri.find_first_of(";?>"));
    const size_t colon = uri.find(':');
    const std::string_view host = uri.substr(0, colon);
    const auto port =
        colon == std::string_view::npos ? std::optional<uint64_t>(5060) : TEXT::seconds(uri.substr(colon + 1));
    char text[INET_ADDRSTRLEN] = {};
    sockaddr_in address{};
    if (!port || *port == 0 || *port > 65535 || host.empty() || host.size() >= sizeof(text)) {
        return std::nullopt;
    }
    std::copy(host.begin(), host.end(), text);
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
        return std::nullopt;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*port));
    return address;
}

}  // namespace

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

std::optional<Registrar::RoutingTable> Registrar::readRouting() const {
    SIP::RegistryStore& store = *_registry.store();
    RoutingTable table;
    try {
        for (auto& group : store.groups()) {
            Routing::Group& entry = table.groups[group.number];
            entry.members = std::move(group.members);
            entry.each = std::chrono::seconds(group.inTurnSeconds);
        }
        for (auto& forward : store.forwards()) {
            Routing::Forwarding& entry = table.forwardings[forward.number];
            if (forward.when == "always") {
                entry.always = std::move(forward.target);
            } else if (forward.when == "busy") {
                entry.busy = std::move(forward.target);
            } else if (forward.when == "no-answer") {
                entry.noAnswer = std::move(forward.target);
                entry.after = std::chrono::seconds(forward.after > 0 ? forward.after
                                                                     : SIP::RegistryStore::DEFAULT_NO_ANSWER_SECONDS);
            } else if (forward.when == "unavailable") {
                entry.unavailable = std::move(forward.target);
            }
        }
    } catch (const SIP::RegistryStore::Error& error) {
        // The routing in force stays so until the file can be read.
        std::cerr << error.what() << std::endl;
        return std::nullopt;
    }
    return table;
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

Registrar::Contacts Registrar::readContacts(const SipMessage& request) {
    Contacts contacts;
    const std::string_view first = request.contact();
    const std::string& text = request.text();
    // The lines after the first Contact line; a first line that is no
    // longer a piece of the text has the whole header section looked at,
    // and is passed over there.
    const std::less<const char*> before;
    const bool inText = !first.empty() && !before(first.data(), text.data()) &&
                        !before(text.data() + text.size(), first.data() + first.size());
    const size_t from = inText ? static_cast<size_t>(first.data() - text.data()) + first.size() + 2
                               : std::min(text.find("\r\n"), text.size()) + 2;
    bool passOver = !inText;
    // The parse saw whether there are more: most REGISTERs have one line.
    if (request.hasLaterContactLines() && from <= text.size()) {
        TEXT::scanHeaderLines(std::string_view(text).substr(from),
                              [&contacts, &passOver](std::string_view name, std::string_view line) {
                                  if (TEXT::sipLineOf(name) == TEXT::CONTACT && !std::exchange(passOver, false)) {
                                      contacts.laterLines.push_back(line);
                                  }
                                  return true;
                              });
    }
    const std::string_view value = SipMessage::valueOf(first);
    if (contacts.laterLines.empty() && value.find(',') == std::string_view::npos) {
        contacts.star = TEXT::trimBlanks(value) == "*";
        return contacts;
    }
    splitContacts(value, contacts.several);
    for (const std::string_view line : contacts.laterLines) {
        splitContacts(SipMessage::valueOf(line), contacts.several);
    }
    contacts.star = std::find(contacts.several.begin(), contacts.several.end(), "*") != contacts.several.end();
    if (contacts.several.size() < 2) {
        // One contact after all (beside a stray comma or an empty line).
        contacts.several.clear();
    }
    return contacts;
}

Registrar::ContactPlan Registrar::planContacts(const SipMessage& request, const Contacts& contacts,
                                               std::string_view number) const {
    ContactPlan plan;
    if (contacts.several.empty()) {
        plan.lifetime = TEXT::requestedLifetime(request, DEFAULT_LIFETIME);
        plan.instance = TEXT::instanceOf(request);
        return plan;
    }
    // A contact whose URI is the address of one of the number's devices,
    // not the sender's, names that device: it is refreshed or removed as the
    // contact asks, and its lifetime is not the sender's. Each of the others
    // is the sender's own: the sender is registered when one of them asks
    // for a lifetime (the one at its own address, else the first), and signs
    // out when all of them ask for none.
    const sockaddr_in& source = request.source();
    std::string_view chosen;
    int rank = 0;
    for (const std::string_view contact : contacts.several) {
        const uint64_t lifetime = lifetimeOf(contact, request, DEFAULT_LIFETIME);
        const auto address = uriAddress(contact);
        if (address && !sameAddress(*address, source) && _registry.findDevice(number, *address) != nullptr) {
            plan.others.push_back(ContactPlan::Other{*address, lifetime});
            continue;
        }
        const int contactRank = lifetime == 0 ? 1 : address && sameAddress(*address, source) ? 3 : 2;
        if (contactRank > rank) {
            rank = contactRank;
            chosen = contact;
            plan.lifetime = lifetime;
        }
    }
    if (rank == 0) {
        plan.own = false;
        chosen = contacts.several.front();
        plan.lifetime = lifetimeOf(chosen, request, DEFAULT_LIFETIME);
    }
    plan.instance = instanceIn(chosen);
    return plan;
}

void Registrar::badRequest(const SipMessage& request, const std::string& number) {
    UTILS::writeLine({"Registration refused: ", number, " sent Contact * with a lifetime or another contact"});
    _replies.answer(request, SipStatusLines::BAD_REQUEST, Replies::ToTag::fresh());
}

void Registrar::dropLaterContacts(SipMessage& request, const Contacts& contacts) {
    // From the last: a removal moves no line before it.
    for (auto line = contacts.laterLines.rbegin(); line != contacts.laterLines.rend(); ++line) {
        request.removeHeaderLine(*line);
    }
}

void Registrar::OnRegister(std::shared_ptr<SipMessage> data, bool authenticated) {
    // A copy: the message is rewritten below.
    const std::string number(data->fromNumber());
    const Contacts contacts = readContacts(*data);
    // "*" stands alone, and only with a lifetime of 0 (RFC 3261 §10.3 step 6).
    if (contacts.star &&
        (!contacts.several.empty() || TEXT::requestedLifetime(*data, DEFAULT_LIFETIME) != 0)) {
        badRequest(*data, number);
        return;
    }
    if (authenticated && _registry.find(number) != nullptr) {
        // The owner's device, proven by the number's password: one of its
        // devices, or one more.
        registerDevice(std::move(data), number, contacts);
        return;
    }
    // With one contact, as with most REGISTERs, its instance is read only
    // where the address does not tell.
    std::optional<ContactPlan> plan;
    if (!contacts.several.empty()) {
        plan = planContacts(*data, contacts, number);
    }
    const uint64_t lifetime = plan ? plan->lifetime : TEXT::requestedLifetime(*data, DEFAULT_LIFETIME);
    const auto senderInstance = [&plan, &data] { return plan ? plan->instance : TEXT::instanceOf(*data); };
    const sockaddr_in source = data->source();
    const in_addr local = _replies.local();

    // Who asks: the registered phone itself (a refresh, or its sign-out), the
    // same device from another address (its SIP stack restarted on another
    // port, or a phone with the same +sip.instance that moved), or anyone
    // else, who may not change a live registration. Of several contacts, the
    // sender's own counts here (see planContacts): one that names the
    // registered phone can come only from that phone's own device, whose
    // registration the sender's contact moves or ends.
    std::string_view startLine = SipMessageTypes::OK;
    bool signOut = false;
    // The registration began, moved or ended: its presence watchers hear of
    // it once the phone has its answer.
    bool presence = false;
    if (const auto* entry = _registry.find(number)) {
        const SipClient& registered = *entry->client;
        const bool sameIp = registered.address().sin_addr.s_addr == source.sin_addr.s_addr;
        const std::string_view instance =
            sameIp && sameAddress(registered.address(), source) ? std::string_view() : senderInstance();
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
        registerClient(std::make_shared<SipClient>(number, source, senderInstance(), local), lifetime);
        presence = true;
    }

    // The request itself becomes the reply. Its Expires line says how long
    // the registration lasts (RFC 3261 §10.3, step 8).
    dropLaterContacts(*data, contacts);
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

void Registrar::registerDevice(std::shared_ptr<SipMessage> data, const std::string& number,
                               const Contacts& contacts) {
    const ContactPlan plan = planContacts(*data, contacts, number);
    const uint64_t lifetime = plan.lifetime;
    const sockaddr_in source = data->source();
    const in_addr local = _replies.local();
    const std::string_view instance = plan.instance;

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
    if (contacts.star) {
        // "Contact: *" with "Expires: 0": every device of the number (RFC
        // 3261 §10.2.2).
        ended = true;
    } else if (!plan.own) {
        // Every contact names another device: the sender's own registration
        // stays as it is.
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
            // The device, known by its instance, moves to where it sends
            // from. Another device there, known otherwise, was that address's
            // until now: it is gone.
            if (const auto* there = _registry.findDevice(number, source)) {
                const size_t left = _registry.removeDevice(*there);
                writeDeviceLine("Device removed: ", number, addressText(source), left);
            }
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
    } else if (const auto* there = _registry.findDevice(number, source)) {
        // A new instance from the address of another device (a phone reset
        // to its factory settings, or another phone from the same address
        // and port): a new device in that one's place, as the eleventh takes
        // the place of the stalest. A number's only device is replaced
        // without a removal line: the number is never without one.
        const size_t count = _registry.deviceCount(number);
        const std::string where = addressText(source);
        if (count > 1) {
            writeDeviceLine("Device removed: ", number, where, count - 1);
        }
        _registry.replaceDevice(*there, std::make_shared<SipClient>(number, source, instance, local),
                                _registry.endAfter(lifetime));
        writeDeviceLine("New device: ", number, where, count);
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
    // The other devices that the contacts name, as each asks: never the
    // sender's (a contact at its address is its own), so that one request
    // cannot both keep and end a device.
    for (const auto& other : plan.others) {
        const auto* named = ended ? nullptr : _registry.findDevice(number, other.address);
        if (named == nullptr) {
            continue;
        }
        if (other.lifetime > 0) {
            _registry.renew(*named, _registry.endAfter(other.lifetime));
        } else if (_registry.deviceCount(number) == 1) {
            ended = true;
        } else {
            const size_t left = _registry.removeDevice(*named);
            writeDeviceLine("Device removed: ", number, addressText(other.address), left);
        }
    }

    // The reply lists the number's devices, each with its own lifetime
    // (RFC 3261 §10.3 step 8); with one device, it names the server as it
    // always has.
    dropLaterContacts(*data, contacts);
    const long long expires = plan.own ? static_cast<long long>(lifetime) : -1;
    const auto devices = _registry.devices(number);
    if (ended || devices.size() < 2) {
        _replies.rewriteRegister(*data, SipMessageTypes::OK, number, expires);
    } else {
        std::string list;
        for (const auto* entry : devices) {
            if (!list.empty()) {
                list.append(TEXT::CRLF);
            }
            list.append("Contact: <sip:").append(number).append("@").append(addressText(entry->client->address()));
            list.append(">;expires=");
            const auto now = _registry.now();
            const uint64_t steps = entry->end > now ? entry->end - now : 0;
            // Whole seconds left, rounded down: never more than was granted
            // (the end was rounded up to a step, now() down).
            TEXT::appendDecimal(list, static_cast<unsigned>(entry->end == SIP::SipRegistry::NEVER
                                                                ? UINT32_MAX
                                                                : steps / SIP::SipRegistry::STEPS_PER_SECOND));
            if (!entry->client->instance().empty()) {
                list.append(";+sip.instance=\"").append(entry->client->instance()).append("\"");
            }
        }
        _replies.rewriteRegister(*data, SipMessageTypes::OK, number, expires, list);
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
