/*
 * Keeps the registered devices of each number in memory, lets them lapse, and mirrors changes into
 * an optional store. An Entry is reached two ways: through _table, whose value is the first of a
 * number's devices chained by _next, and through _order, a binary heap that owns the entries and
 * that expire reads from its front. The table's key views the number inside the first device's
 * client, so it must change before that client goes. Changes are made in memory first and then
 * passed to persist, which may write the whole registry instead. Longer refreshes wait for
 * saveRefreshes.
 */
#include "korvalin/voip/sip/Registry.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace KORVALIN::VOIP::SIP {

namespace {

// A refresh whose lifetime is this short or shorter is written at once, not
// at the next saveRefreshes.
constexpr SipRegistry::Steps SHORT_LIFETIME = 4 * SipRegistry::STEPS_PER_SECOND;

// The division must be exact: if STEPS_PER_SECOND did not divide 1000, steps counted from the
// clock would run faster than lifetimes counted in steps per second.
constexpr int64_t MS_PER_STEP = 1000 / SipRegistry::STEPS_PER_SECOND;

}  // namespace

// Steps are counted from _start, which is read through _clock, so _clock has to be declared before
// _start in the class.
SipRegistry::SipRegistry(Clock clock, size_t expected, std::unique_ptr<RegistryStore> store)
    : _clock(std::move(clock)), _start(_clock()), _store(std::move(store)) {
    _order.reserve(expected);
}

// Only _order owns the entries; _table and the _next links merely point at them.
SipRegistry::~SipRegistry() {
    // Every device is in the order exactly once.
    for (Entry* device : _order) {
        delete device;
    }
}

// The time left is taken as signed, since end may already have passed. Both branches round up to a
// whole second: at 4 steps a second, 5 steps left give 2 seconds and 5 steps overdue give -1.
int64_t SipRegistry::wallClockOf(Steps end) const {
    const int64_t steps = static_cast<int64_t>(end) - static_cast<int64_t>(now());
    const int64_t perSecond = STEPS_PER_SECOND;
    return RegistryStore::wallClockNow() + (steps >= 0 ? (steps + perSecond - 1) / perSecond : steps / perSecond);
}

RegistryStore::Row SipRegistry::rowOf(const Entry& entry) const {
    const SipClient& client = *entry.client;
    return RegistryStore::Row{client.number(), client.address(), std::string(client.instance()),
                              wallClockOf(entry.end), client.local()};
}

RegistryStore::Device SipRegistry::deviceOf(const SipClient& client) {
    return RegistryStore::Device{client.number(), client.address()};
}

// Write must describe a change already made in memory, because after a failed write it is not
// called at all: the rewrite from _order has to contain its effect. A failure here is not reported
// to the caller; the store stays failed and the next persist tries the full rewrite again.
template <class Write>
void SipRegistry::persist(Write write) {
    if (!_store) {
        return;
    }
    if (!_store->failed()) {
        write(*_store);
        return;
    }
    // The file missed a change: it gets all of them (the registry as it is
    // now, this change included).
    std::vector<RegistryStore::Row> rows;
    rows.reserve(_order.size());
    for (Entry* device : _order) {
        rows.push_back(rowOf(*device));
        device->unsaved = 0;
    }
    // Every pending end is in the rows just built, so nothing is left for saveRefreshes.
    _unsaved.clear();
    _store->rewrite(rows);
}

// Room bounds the numbers, not the devices: a row of a number already in the table is held only to
// MAX_DEVICES and to an address of its own. Nothing is persisted, as the rows come from the file.
// Returns how many devices were restored.
size_t SipRegistry::restore(size_t room) {
    if (!_store) {
        return 0;
    }
    // Against the time the store kept them by, so that every row left in the
    // file is restored; one that lapses meanwhile ends at the next tick, with
    // its line, and leaves the file then.
    const int64_t wallNow = _store->openedAt();
    size_t restored = 0;
    for (RegistryStore::Row& row : _store->restored()) {
        if (row.expires <= wallNow) {
            continue;
        }
        const auto it = _table.find(row.number);
        if (it == _table.end() ? _table.size() >= room
                               : countFrom(it->second) >= MAX_DEVICES ||
                                     deviceAt(it->second, row.address, nullptr) != nullptr) {
            continue;
        }
        auto client = std::make_shared<SipClient>(std::move(row.number), row.address, row.instance, row.local);
        insert(it, std::move(client), endAfter(static_cast<uint64_t>(row.expires - wallNow)));
        ++restored;
    }
    return restored;
}

// Writes the ends that renew put off, in one transaction. A key may be outdated by now, its device
// removed, moved to another address or already written; such keys are skipped.
void SipRegistry::saveRefreshes() {
    if (_unsaved.empty()) {
        return;
    }
    std::vector<std::pair<RegistryStore::Device, int64_t>> ends;
    ends.reserve(_unsaved.size());
    for (RegistryStore::Device& key : _unsaved) {
        const auto it = _table.find(key.number);
        if (it == _table.end()) {
            continue;
        }
        // The registry's own device: deviceAt hands it out as const.
        auto* device = const_cast<Entry*>(deviceAt(it->second, key.address, nullptr));
        // The flag, not the list, decides: a device listed twice is written at its first key and
        // skipped at the second.
        if (device != nullptr && device->unsaved) {
            device->unsaved = 0;
            ends.emplace_back(std::move(key), wallClockOf(device->end));
        }
    }
    _unsaved.clear();
    if (!ends.empty()) {
        persist([&](RegistryStore& store) { store.updateEnds(ends); });
    }
}

// Rounds down to whole steps and gives 0 if the clock has gone back behind _start.
SipRegistry::Steps SipRegistry::now() const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    if (passed <= 0) {
        return 0;
    }
    // The clock stops short of NEVER, so that an end of NEVER never lapses.
    const int64_t steps = passed / MS_PER_STEP;
    return steps >= NEVER - 1 ? NEVER - 1 : static_cast<Steps>(steps);
}

// Rounds the current time up, where now() rounds down, so a device is not cut short of its
// lifetime. With steps of 250 ms, 1001 ms passed count as step 5, and a lifetime of 2 seconds then
// ends at step 13.
SipRegistry::Steps SipRegistry::endAfter(uint64_t lifetime) const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    const uint64_t ms = passed <= 0 ? 0 : static_cast<uint64_t>(passed);
    // Checked before the multiplication below, which a huge lifetime could overflow.
    if (lifetime >= NEVER / STEPS_PER_SECOND) {
        return NEVER;
    }
    const uint64_t end = (ms + MS_PER_STEP - 1) / MS_PER_STEP + lifetime * STEPS_PER_SECOND;
    return end >= NEVER ? NEVER : static_cast<Steps>(end);
}

// Gives the device refreshed last, or null for an unknown number. On a tie the later one in the
// chain wins: of devices refreshed at steps 5, 7 and 7, the third is returned.
const SipRegistry::Entry* SipRegistry::find(std::string_view number) const {
    const auto it = _table.find(number);
    if (it == _table.end()) {
        return nullptr;
    }
    const Entry* latest = it->second;
    for (const Entry* device = latest->_next; device != nullptr; device = device->_next) {
        if (device->refreshed >= latest->refreshed) {
            latest = device;
        }
    }
    return latest;
}

// The result points at the registry's own entries, so a pointer in it dangles once its device is
// erased. An unknown number gives an empty result.
SipRegistry::Devices SipRegistry::devices(std::string_view number) const {
    Devices devices;
    const auto it = _table.find(number);
    if (it != _table.end()) {
        for (const Entry* device = it->second; device != nullptr && devices._count < MAX_DEVICES;
             device = device->_next) {
            devices._entries[devices._count++] = device;
        }
    }
    return devices;
}

size_t SipRegistry::deviceCount(std::string_view number) const {
    const auto it = _table.find(number);
    return it == _table.end() ? 0 : countFrom(it->second);
}

const SipRegistry::Entry* SipRegistry::findDevice(std::string_view number, const sockaddr_in& address) const {
    const auto it = _table.find(number);
    return it == _table.end() ? nullptr : deviceAt(it->second, address, nullptr);
}

// The device addDevice drops when a number is full. On a tie the one nearest the start of the
// chain is kept as the answer.
const SipRegistry::Entry* SipRegistry::refreshedLongestAgo(std::string_view number) const {
    const auto it = _table.find(number);
    if (it == _table.end()) {
        return nullptr;
    }
    const Entry* oldest = it->second;
    for (const Entry* device = oldest->_next; device != nullptr; device = device->_next) {
        if (device->refreshed < oldest->refreshed) {
            oldest = device;
        }
    }
    return oldest;
}

// Walks one number's chain; first may be null. The except device is passed over, which lets
// replaceDevice accept a new client at the address its device already has.
const SipRegistry::Entry* SipRegistry::deviceAt(const Entry* first, const sockaddr_in& address,
                                                const Entry* except) const {
    for (const Entry* device = first; device != nullptr; device = device->_next) {
        if (device != except && sameAddress(device->client->address(), address)) {
            return device;
        }
    }
    return nullptr;
}

SipRegistry::Table::iterator SipRegistry::numberOf(const Entry& device) {
    return _table.find(device.client->number());
}

// Takes ownership of the client and either adds the number, when it is the table's end, or appends
// to the chain. Appending leaves the first device, and so the table's key, as they were. If an
// allocation fails, the registry is unchanged.
SipRegistry::Entry& SipRegistry::insert(Table::iterator it, std::shared_ptr<SipClient> client, Steps end) {
    auto owned = std::make_unique<Entry>(std::move(client), end, now());
    Entry* device = owned.get();
    // In the order first, at its end (a failure there changes nothing); the
    // sift comes once it is in the table too.
    device->place = static_cast<uint32_t>(_order.size());
    _order.push_back(device);
    try {
        if (it == _table.end()) {
            _table.emplace(device->client->number(), device);
        } else {
            Entry* last = it->second;
            while (last->_next != nullptr) {
                last = last->_next;
            }
            last->_next = device;
        }
    } catch (...) {
        _order.pop_back();
        throw;
    }
    owned.release();
    // Sifting before the table step would be wrong: the pop_back above relies on the new device
    // still being last.
    siftUp(device->place);
    return *device;
}

// Takes the device out of the heap without freeing it. The last entry fills the gap, and as it may
// come from another branch it can need to move either up or down.
void SipRegistry::unorder(Entry& device) {
    const uint32_t place = device.place;
    const auto last = static_cast<uint32_t>(_order.size() - 1);
    if (place != last) {
        swapPlaces(place, last);
    }
    _order.pop_back();
    if (place < _order.size()) {
        reorder(place);
    }
}

size_t SipRegistry::countFrom(const Entry* first) {
    size_t count = 0;
    for (const Entry* device = first; device != nullptr; device = device->_next) {
        ++count;
    }
    return count;
}

// Frees the device and returns how many the number has left. Afterwards the iterator must not be
// used: its node is either erased or taken out and put back.
size_t SipRegistry::erase(Table::iterator it, Entry& device) {
    unorder(device);
    const std::unique_ptr<Entry> owned(&device);
    if (it->second != &device) {
        Entry* before = it->second;
        while (before->_next != &device) {
            before = before->_next;
        }
        before->_next = device._next;
        return countFrom(it->second);
    }
    it->second = device._next;
    if (it->second == nullptr) {
        _table.erase(it);
        return 0;
    }
    const size_t left = countFrom(it->second);
    // While the device is still there: the key views its client's number.
    rekey(it);
    return left;
}

// Points the key at the number of the chain's present first device. The text is equal, only the
// memory it views differs, so lookups are unaffected.
void SipRegistry::rekey(Table::iterator it) {
    // A node keeps its place in memory out of the table and back in.
    auto node = _table.extract(it);
    node.key() = node.mapped()->client->number();
    _table.insert(std::move(node));
}

// For a number without devices only; a further device of a known number goes through addDevice.
void SipRegistry::add(std::shared_ptr<SipClient> client, Steps end) {
    if (_table.find(client->number()) != _table.end()) {
        throw std::logic_error("number registered twice");
    }
    const Entry& device = insert(_table.end(), std::move(client), end);
    persist([&](RegistryStore& store) { store.put(rowOf(device)); });
}

// Returns the client pushed out to make room, or null. Holding it in dropped also keeps its number
// and address alive for the store after its entry is freed.
std::shared_ptr<SipClient> SipRegistry::addDevice(std::shared_ptr<SipClient> client, Steps end) {
    auto it = _table.find(client->number());
    std::shared_ptr<SipClient> dropped;
    if (it != _table.end()) {
        if (deviceAt(it->second, client->address(), nullptr) != nullptr) {
            throw std::logic_error("device registered twice");
        }
        if (countFrom(it->second) >= MAX_DEVICES) {
            Entry& oldest = *const_cast<Entry*>(refreshedLongestAgo(client->number()));
            dropped = oldest.client;
            erase(it, oldest);
            // The erase may have put the number's node back under a new key.
            it = _table.find(client->number());
        }
    }
    const Entry& device = insert(it, std::move(client), end);
    persist([&](RegistryStore& store) {
        if (dropped) {
            // One transaction for both, so the file does not hold the dropped device and the new
            // one together.
            store.move(deviceOf(*dropped), rowOf(device));
        } else {
            store.put(rowOf(device));
        }
    });
    return dropped;
}

void SipRegistry::renew(std::string_view number, Steps end) {
    if (const Entry* device = find(number)) {
        renew(*device, end);
    }
}

// Counts as a refresh even if the end stays the same. A short lifetime is written at once, because
// the old end in the file could otherwise lapse before the next save; a longer one is listed once,
// however often it is renewed in between.
void SipRegistry::renew(const Entry& found, Steps end) {
    // The registry's own entry: find gave it out as const.
    Entry& entry = const_cast<Entry&>(found);
    entry.refreshed = now();
    if (entry.end == end) {
        return;
    }
    entry.end = end;
    reorder(entry.place);
    if (!_store) {
        return;
    }
    // The min keeps the subtraction from wrapping: an end already reached counts as 0 steps left.
    if (end - std::min(end, now()) <= SHORT_LIFETIME) {
        entry.unsaved = 0;
        persist([&](RegistryStore& store) { store.updateEnds({{deviceOf(*entry.client), wallClockOf(end)}}); });
    } else if (!entry.unsaved) {
        entry.unsaved = 1;
        _unsaved.push_back(deviceOf(*entry.client));
    }
}

void SipRegistry::replace(std::shared_ptr<SipClient> client, Steps end) {
    if (const Entry* device = find(client->number())) {
        replaceDevice(*device, std::move(client), end);
    }
}

// Swaps the client within the same entry, so the device keeps its place in the chain. The new
// client must have the same number and an address that no other device of the number uses.
void SipRegistry::replaceDevice(const Entry& found, std::shared_ptr<SipClient> client, Steps end) {
    Entry& device = const_cast<Entry&>(found);
    if (client->number() != device.client->number()) {
        throw std::logic_error("device replaced by another number's client");
    }
    const auto it = numberOf(device);
    if (deviceAt(it->second, client->address(), &device) != nullptr) {
        throw std::logic_error("device replaced by the client of another device");
    }
    // Until the table's key no longer views its number.
    const std::shared_ptr<SipClient> old = std::exchange(device.client, std::move(client));
    device.end = end;
    device.refreshed = now();
    // The move below writes the new end. A key still listed in _unsaved is then ignored by
    // saveRefreshes.
    device.unsaved = 0;
    if (it->second == &device) {
        rekey(it);
    }
    reorder(device.place);
    persist([&](RegistryStore& store) { store.move(deviceOf(*old), rowOf(device)); });
}

void SipRegistry::remove(std::string_view number) {
    const auto it = _table.find(number);
    if (it == _table.end()) {
        return;
    }
    // A copy: number may view the number of a client that goes below.
    std::string gone = _store ? std::string(number) : std::string();
    Entry* device = it->second;
    // Erased before the loop frees the first device, whose number the key views.
    _table.erase(it);
    while (device != nullptr) {
        const std::unique_ptr<Entry> owned(device);
        // Steps on before the entry is freed at the end of this round.
        device = device->_next;
        unorder(*owned);
    }
    persist([&](RegistryStore& store) { store.remove({std::move(gone)}); });
}

// The reference passed in is dead on return. The client is copied first, since the store still
// needs its number and address after the entry is gone.
size_t SipRegistry::removeDevice(const Entry& found) {
    Entry& device = const_cast<Entry&>(found);
    const std::shared_ptr<SipClient> client = device.client;
    const size_t left = erase(numberOf(device), device);
    persist([&](RegistryStore& store) { store.removeDevices({deviceOf(*client)}); });
    return left;
}

void SipRegistry::expire(const Lapsed& lapsed) {
    expire(LapsedDevice([&lapsed](const std::shared_ptr<SipClient>& client, size_t) { lapsed(client); }));
}

// Works in three stages: all lapsed devices leave memory, then the store in one transaction, and
// only then are the callbacks run, so a callback sees none of them registered.
void SipRegistry::expire(const LapsedDevice& lapsed) {
    const Steps current = now();
    std::vector<std::pair<std::shared_ptr<SipClient>, size_t>> gone;
    // An end equal to the current step has lapsed. The loop can stop at the first front that has
    // not, as no other entry ends sooner.
    while (!_order.empty() && _order.front()->end <= current) {
        Entry& device = *_order.front();
        std::shared_ptr<SipClient> client = device.client;
        // The count is the one right after this erase: when both devices of a number lapse
        // together, the first is reported with 1 left and the second with 0.
        const size_t left = erase(numberOf(device), device);
        gone.emplace_back(std::move(client), left);
    }
    if (gone.empty()) {
        return;
    }
    persist([&](RegistryStore& store) {
        std::vector<RegistryStore::Device> devices;
        devices.reserve(gone.size());
        for (const auto& device : gone) {
            devices.push_back(deviceOf(*device.first));
        }
        store.removeDevices(devices);
    });
    for (const auto& [client, left] : gone) {
        lapsed(client, left);
    }
}

// Every move within the heap goes through here, so that each entry's place stays its index in
// _order; unorder and reorder depend on it.
void SipRegistry::swapPlaces(uint32_t a, uint32_t b) {
    std::swap(_order[a], _order[b]);
    _order[a]->place = a;
    _order[b]->place = b;
}

// For an entry whose end changed either way. One direction is enough: if it is earlier than its
// parent, it is earlier than its children's subtree too.
void SipRegistry::reorder(uint32_t place) {
    if (place > 0 && earlier(place, (place - 1) / 2)) {
        siftUp(place);
    } else {
        siftDown(place);
    }
}

void SipRegistry::siftUp(uint32_t place) {
    while (place > 0) {
        const uint32_t parent = (place - 1) / 2;
        if (!earlier(place, parent)) {
            return;
        }
        swapPlaces(place, parent);
        place = parent;
    }
}

// Swaps with the earlier of the two children, or the other child would end up below a later
// parent. Place 1 has its children at 3 and 4; with a size of 4 only the left one exists.
void SipRegistry::siftDown(uint32_t place) {
    const auto size = static_cast<uint32_t>(_order.size());
    for (;;) {
        const uint32_t left = 2 * place + 1;
        if (left >= size) {
            return;
        }
        uint32_t child = left;
        if (left + 1 < size && earlier(left + 1, left)) {
            child = left + 1;
        }
        if (!earlier(child, place)) {
            return;
        }
        swapPlaces(place, child);
        place = child;
    }
}

}  // namespace KORVALIN::VOIP::SIP
