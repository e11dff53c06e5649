#pragma once

// The registry: each registered number with its client and the end of its
// lifetime. Besides the table by number, the registrations are kept in the
// order of their ends (a binary heap of pointers to the table's entries, each
// entry knowing its place in it), so that those which have lapsed are found
// without looking at the others, and a refresh, a move or a removal costs
// O(log n). With a store, the registry is also kept in a file (see
// RegistryStore): a registration that is made, moved or ended is written
// before the call that changes it returns, and a refresh at the next
// saveRefreshes(). Receiver thread only; not locked.

#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/RegistryStore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
    // Time in steps of a quarter second since the registry was made: fine
    // enough that, with a tick every half second, a registration ends within
    // a second of its lifetime. 32 bits reach 34 years, so an end beyond them
    // counts as never.
    using Steps = uint32_t;
    static constexpr Steps STEPS_PER_SECOND = 4;
    static constexpr Steps NEVER = UINT32_MAX;

    struct Entry {
        std::shared_ptr<SipClient> client;
        // The end of the lifetime: lapsed once now() reaches it.
        Steps end = 0;
        // Index in _order.
        uint32_t place : 31;
        // A refresh moved the end, and the store does not have it yet.
        uint32_t unsaved : 1;
    };

    // expected: how many registrations to make room for in the order at
    // once (only address space: the pages are used as it fills). store: the
    // file to keep the registry in, or none.
    explicit SipRegistry(Clock clock, size_t expected = 0, std::unique_ptr<RegistryStore> store = nullptr);

    SipRegistry(const SipRegistry&) = delete;
    SipRegistry& operator=(const SipRegistry&) = delete;

    // The whole steps that have passed since the registry was made; after 34
    // years it stays at NEVER - 1, so that an end of NEVER never comes.
    Steps now() const;
    // The end of a lifetime of `lifetime` seconds that starts now: rounded
    // up to a step, so that no phone is cut short, and NEVER where it would
    // pass it.
    Steps endAfter(uint64_t lifetime) const;

    // The entry of number, or nullptr; valid until the entry is removed.
    const Entry* find(std::string_view number) const;
    size_t size() const noexcept { return _table.size(); }

    // Registers the client's number, which must not be registered yet.
    void add(std::shared_ptr<SipClient> client, Steps end);
    // Gives a registered number a new end.
    void renew(std::string_view number, Steps end);
    // The same for an entry that find gave.
    void renew(const Entry& entry, Steps end);
    // Gives a registered number a new client (with the same number) and end.
    void replace(std::shared_ptr<SipClient> client, Steps end);
    // Ends the registration of number, if there is one.
    void remove(std::string_view number);
    // Removes every registration whose end has come, earliest end first, and
    // hands each one's client to lapsed after its removal.
    void expire(const std::function<void(const std::shared_ptr<SipClient>&)>& lapsed);

    // Adds the registrations the store found at its start, whose lifetimes
    // have not passed, at most `room` of them; returns how many.
    size_t restore(size_t room);
    // Writes the ends that refreshes moved since the last call, in one
    // transaction. Called about twice a second, so that a refresh is in the
    // file well before half of its lifetime has passed.
    void saveRefreshes();
    bool hasStore() const noexcept { return _store != nullptr; }
    RegistryStore* store() const noexcept { return _store.get(); }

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

    // The wall clock's seconds since 1970 at the end `end`, rounded up.
    int64_t wallClockOf(Steps end) const;
    RegistryStore::Row rowOf(const Entry& entry) const;
    // Runs write on the store, if there is one; after a failed write, the
    // whole registry is written instead.
    template <class Write>
    void persist(Write write);

    Clock _clock;
    std::chrono::steady_clock::time_point _start;
    Table _table;
    // A binary heap by end: the earliest at the front.
    std::vector<Node*> _order;
    std::unique_ptr<RegistryStore> _store;
    // Numbers whose entries became unsaved since the last saveRefreshes (a
    // number may be here after its entry has gone: it is looked up again).
    std::vector<std::string> _unsaved;
};

}  // namespace KORVALIN::VOIP::SIP
