#include "korvalin/voip/sip/Registry.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace KORVALIN::VOIP::SIP {

namespace {

// A refresh whose lifetime is this short or shorter is written at once, not
// at the next saveRefreshes.
constexpr SipRegistry::Steps SHORT_LIFETIME = 4 * SipRegistry::STEPS_PER_SECOND;

constexpr int64_t MS_PER_STEP = 1000 / SipRegistry::STEPS_PER_SECOND;

}  // namespace

SipRegistry::SipRegistry(Clock clock, size_t expected, std::unique_ptr<RegistryStore> store)
    : _clock(std::move(clock)), _start(_clock()), _store(std::move(store)) {
    _order.reserve(expected);
}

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

template <class Write>
void SipRegistry::persist(Write write) {
    if (!_store) {
        return;
    }
    if (!_store->failed()) {
        write(*_store);
        return;
    }
    // The file missed a change: it gets all of them.
    std::vector<RegistryStore::Row> rows;
    rows.reserve(_table.size());
    for (auto& node : _table) {
        rows.push_back(rowOf(node.second));
        node.second.unsaved = 0;
    }
    _unsaved.clear();
    _store->rewrite(rows);
}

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
        if (row.expires <= wallNow || _table.size() >= room || find(row.number)) {
            continue;
        }
        auto client = std::make_shared<SipClient>(std::move(row.number), row.address, row.instance, row.local);
        const std::string_view number = client->number();
        const auto [it, inserted] =
            _table.emplace(number, Entry{std::move(client), endAfter(static_cast<uint64_t>(row.expires - wallNow)), 0, 0});
        it->second.place = static_cast<uint32_t>(_order.size());
        _order.push_back(&*it);
        siftUp(it->second.place);
        ++restored;
    }
    return restored;
}

void SipRegistry::saveRefreshes() {
    if (_unsaved.empty()) {
        return;
    }
    std::vector<std::pair<std::string, int64_t>> ends;
    ends.reserve(_unsaved.size());
    for (std::string& number : _unsaved) {
        const auto it = _table.find(number);
        if (it != _table.end() && it->second.unsaved) {
            it->second.unsaved = 0;
            ends.emplace_back(std::move(number), wallClockOf(it->second.end));
        }
    }
    _unsaved.clear();
    if (!ends.empty()) {
        persist([&](RegistryStore& store) { store.updateEnds(ends); });
    }
}

SipRegistry::Steps SipRegistry::now() const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    if (passed <= 0) {
        return 0;
    }
    // The clock stops short of NEVER, so that an end of NEVER never lapses.
    const int64_t steps = passed / MS_PER_STEP;
    return steps >= NEVER - 1 ? NEVER - 1 : static_cast<Steps>(steps);
}

SipRegistry::Steps SipRegistry::endAfter(uint64_t lifetime) const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    const uint64_t ms = passed <= 0 ? 0 : static_cast<uint64_t>(passed);
    if (lifetime >= NEVER / STEPS_PER_SECOND) {
        return NEVER;
    }
    const uint64_t end = (ms + MS_PER_STEP - 1) / MS_PER_STEP + lifetime * STEPS_PER_SECOND;
    return end >= NEVER ? NEVER : static_cast<Steps>(end);
}

const SipRegistry::Entry* SipRegistry::find(std::string_view number) const {
    const auto it = _table.find(number);
    return it == _table.end() ? nullptr : &it->second;
}

void SipRegistry::add(std::shared_ptr<SipClient> client, Steps end) {
    const std::string_view number = client->number();
    const auto [it, inserted] = _table.emplace(number, Entry{std::move(client), end, 0, 0});
    if (!inserted) {
        throw std::logic_error("number registered twice");
    }
    it->second.place = static_cast<uint32_t>(_order.size());
    _order.push_back(&*it);
    siftUp(it->second.place);
    // A structured binding cannot be captured in C++17 (clang refuses it).
    const Entry& entry = it->second;
    persist([&](RegistryStore& store) { store.put(rowOf(entry)); });
}

void SipRegistry::renew(std::string_view number, Steps end) {
    const auto it = _table.find(number);
    if (it != _table.end()) {
        renew(it->second, end);
    }
}

void SipRegistry::renew(const Entry& found, Steps end) {
    // The registry's own entry: find gave it out as const.
    Entry& entry = const_cast<Entry&>(found);
    if (entry.end == end) {
        return;
    }
    entry.end = end;
    reorder(entry.place);
    if (!_store) {
        return;
    }
    const std::string_view number = entry.client->number();
    if (end - std::min(end, now()) <= SHORT_LIFETIME) {
        entry.unsaved = 0;
        persist([&](RegistryStore& store) { store.updateEnds({{std::string(number), wallClockOf(end)}}); });
    } else if (!entry.unsaved) {
        entry.unsaved = 1;
        _unsaved.emplace_back(number);
    }
}

void SipRegistry::replace(std::shared_ptr<SipClient> client, Steps end) {
    const auto it = _table.find(client->number());
    if (it == _table.end()) {
        return;
    }
    // The key is a view of the old client's number: the node goes out of the
    // table and back in under a view of the new one. A node keeps its place
    // in memory through that, so the order still points at it.
    auto node = _table.extract(it);
    node.key() = client->number();
    node.mapped().client = std::move(client);
    node.mapped().end = end;
    node.mapped().unsaved = 0;
    const uint32_t place = node.mapped().place;
    const auto inserted = _table.insert(std::move(node));
    reorder(place);
    persist([&](RegistryStore& store) { store.put(rowOf(inserted.position->second)); });
}

void SipRegistry::remove(std::string_view number) {
    const auto it = _table.find(number);
    if (it != _table.end()) {
        // Before the erase: number may be a view of the client's own.
        persist([&](RegistryStore& store) { store.remove({std::string(number)}); });
        erase(it);
    }
}

void SipRegistry::expire(const std::function<void(const std::shared_ptr<SipClient>&)>& lapsed) {
    const Steps current = now();
    std::vector<std::shared_ptr<SipClient>> gone;
    while (!_order.empty() && _order.front()->second.end <= current) {
        gone.push_back(_order.front()->second.client);
        erase(_table.find(_order.front()->first));
    }
    if (gone.empty()) {
        return;
    }
    persist([&](RegistryStore& store) {
        std::vector<std::string> numbers;
        numbers.reserve(gone.size());
        for (const auto& client : gone) {
            numbers.push_back(client->number());
        }
        store.remove(numbers);
    });
    for (const auto& client : gone) {
        lapsed(client);
    }
}

void SipRegistry::erase(Table::iterator it) {
    const uint32_t place = it->second.place;
    const auto last = static_cast<uint32_t>(_order.size() - 1);
    if (place != last) {
        swapPlaces(place, last);
    }
    _order.pop_back();
    _table.erase(it);
    if (place < _order.size()) {
        reorder(place);
    }
}

void SipRegistry::swapPlaces(uint32_t a, uint32_t b) {
    std::swap(_order[a], _order[b]);
    _order[a]->second.place = a;
    _order[b]->second.place = b;
}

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
