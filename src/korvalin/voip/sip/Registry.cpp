#include "korvalin/voip/sip/Registry.h"

#include <stdexcept>

namespace KORVALIN::VOIP::SIP {

SipRegistry::SipRegistry(Clock clock, size_t expected) : _clock(std::move(clock)), _start(_clock()) {
    _order.reserve(expected);
}

SipRegistry::Seconds SipRegistry::now() const {
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(_clock() - _start).count();
    if (passed <= 0) {
        return 0;
    }
    return passed >= NEVER ? NEVER : static_cast<Seconds>(passed);
}

SipRegistry::Seconds SipRegistry::endAfter(uint64_t lifetime) const {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _start).count();
    const uint64_t ms = passed <= 0 ? 0 : static_cast<uint64_t>(passed);
    if (lifetime >= NEVER) {
        return NEVER;
    }
    const uint64_t end = (ms + 999) / 1000 + lifetime;
    return end >= NEVER ? NEVER : static_cast<Seconds>(end);
}

const SipRegistry::Entry* SipRegistry::find(std::string_view number) const {
    const auto it = _table.find(number);
    return it == _table.end() ? nullptr : &it->second;
}

void SipRegistry::add(std::shared_ptr<SipClient> client, Seconds end) {
    const std::string_view number = client->number();
    const auto [it, inserted] = _table.emplace(number, Entry{std::move(client), end, 0});
    if (!inserted) {
        throw std::logic_error("number registered twice");
    }
    it->second.place = static_cast<uint32_t>(_order.size());
    _order.push_back(&*it);
    siftUp(it->second.place);
}

void SipRegistry::renew(std::string_view number, Seconds end) {
    const auto it = _table.find(number);
    if (it == _table.end() || it->second.end == end) {
        return;
    }
    it->second.end = end;
    reorder(it->second.place);
}

void SipRegistry::replace(std::shared_ptr<SipClient> client, Seconds end) {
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
    const uint32_t place = node.mapped().place;
    _table.insert(std::move(node));
    reorder(place);
}

void SipRegistry::remove(std::string_view number) {
    const auto it = _table.find(number);
    if (it != _table.end()) {
        erase(it);
    }
}

void SipRegistry::expire(const std::function<void(const std::shared_ptr<SipClient>&)>& lapsed) {
    const Seconds current = now();
    while (!_order.empty() && _order.front()->second.end <= current) {
        const std::shared_ptr<SipClient> client = _order.front()->second.client;
        erase(_table.find(_order.front()->first));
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
