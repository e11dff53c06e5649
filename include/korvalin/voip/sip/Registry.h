#pragma once

// The registry: each registered number with its client and the end of its
// lifetime. Besides the table by number, the registrations are kept in the
// order of their ends (a binary heap of pointers to the table's entries, each
// entry knowing its place in it), so that those which have lapsed are found
// without looking at the others, and a refresh, a move or a removal costs
// O(log n). Receiver thread only; not locked.

#include "korvalin/voip/sip/Client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KORVALIN::VOIP::SIP {

class SipRegistry {
public:
    // The time the lifetimes run on: a monotonic clock, which tests replace
    // by one of their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Whole seconds since the registry was made. 32 bits reach 136 years, so
    // an end beyond them counts as never.
    using Seconds = uint32_t;
    static constexpr Seconds NEVER = UINT32_MAX;

    struct Entry {
        std::shared_ptr<SipClient> client;
        // The end of the lifetime: lapsed once now() reaches it.
        Seconds end = 0;
        // Index in _order.
        uint32_t place = 0;
    };

    // expected: how many registrations to make room for in the order at
    // once (only address space: the pages are used as it fills).
    explicit SipRegistry(Clock clock, size_t expected = 0);

    SipRegistry(const SipRegistry&) = delete;
    SipRegistry& operator=(const SipRegistry&) = delete;

    // The whole seconds that have passed since the registry was made.
    Seconds now() const;
    // The end of a lifetime of `lifetime` seconds that starts now: rounded
    // up, so that no phone is cut short, and NEVER where it would pass it.
    Seconds endAfter(uint64_t lifetime) const;

    // The entry of number, or nullptr; valid until the entry is removed.
    const Entry* find(std::string_view number) const;
    size_t size() const noexcept { return _table.size(); }

    // Registers the client's number, which must not be registered yet.
    void add(std::shared_ptr<SipClient> client, Seconds end);
    // Gives a registered number a new end.
    void renew(std::string_view number, Seconds end);
    // Gives a registered number a new client (with the same number) and end.
    void replace(std::shared_ptr<SipClient> client, Seconds end);
    // Ends the registration of number, if there is one.
    void remove(std::string_view number);
    // Removes every registration whose end has come, earliest end first, and
    // hands each one's client to lapsed after its removal.
    void expire(const std::function<void(const std::shared_ptr<SipClient>&)>& lapsed);

    // Calls visit(entry) for every registration, in no particular order.
    template <class Visit>
    void forEach(Visit visit) const {
        for (const auto& node : _table) {
            visit(node.second);
        }
    }

private:
    // Keyed by a view of the client's own number.
    using Table = std::unordered_map<std::string_view, Entry>;
    using Node = Table::value_type;

    bool earlier(uint32_t a, uint32_t b) const { return _order[a]->second.end < _order[b]->second.end; }
    void swapPlaces(uint32_t a, uint32_t b);
    // Restores the order around place after its end changed.
    void reorder(uint32_t place);
    void siftUp(uint32_t place);
    void siftDown(uint32_t place);
    void erase(Table::iterator it);

    Clock _clock;
    std::chrono::steady_clock::time_point _start;
    Table _table;
    // A binary heap by end: the earliest at the front.
    std::vector<Node*> _order;
};

}  // namespace KORVALIN::VOIP::SIP
