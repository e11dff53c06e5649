#pragma once

// The registry: each registered number with its devices (up to MAX_DEVICES,
// a desk phone and a soft phone for example), each device a client with the
// end of its own lifetime. Besides the table by number, every device is kept
// in the order of the ends (a binary heap of pointers to the devices, each
// device knowing its place in it), so that those which have lapsed are found
// without looking at the others, and a refresh, a move or a removal costs
// O(log n) in the number of devices. Each device is allocated on its own, so
// that a pointer to it (the heap's, or one that find gave out) stays valid
// while the number gains or loses other devices, until that device itself
// ends. With a store, the registry is also kept in a file (see
// RegistryStore), one row per device: a device that is added, moved or ended
// is written before the call that changes it returns, and a refresh at the
// next saveRefreshes(). Receiver thread only; not locked.

#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/RegistryStore.h"

#include <netinet/in.h>

#include <array>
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
    // enough that, with a tick about ten times a second, a registration ends
    // within a second of its lifetime. 32 bits reach 34 years, so an end beyond them
    // counts as never.
    using Steps = uint32_t;
    static constexpr Steps STEPS_PER_SECOND = 4;
    static constexpr Steps NEVER = UINT32_MAX;
    // The devices one number may have registered at once.
    static constexpr size_t MAX_DEVICES = 10;

    // One registered device of a number.
    struct Entry {
        Entry(std::shared_ptr<SipClient> client, Steps end, Steps refreshed)
            : client(std::move(client)), end(end), refreshed(refreshed), place(0), unsaved(0) {}

        std::shared_ptr<SipClient> client;
        // The end of the lifetime: lapsed once now() reaches it.
        Steps end = 0;
        // When the device was added, or last renewed or replaced (for a
        // device restored from the store: when it was restored).
        Steps refreshed = 0;
        // Index in _order.
        uint32_t place : 31;
        // A refresh moved the end, and the store does not have it yet.
        uint32_t unsaved : 1;

    private:
        friend class SipRegistry;
        // The number's next device, in the order they were added.
        Entry* _next = nullptr;
    };

    // The devices of one number, in the order they were added: a copy of at
    // most MAX_DEVICES pointers, made without allocating. The pointers are
    // valid as long as their devices.
    class Devices {
    public:
        using const_iterator = const Entry* const*;
        const_iterator begin() const noexcept { return _entries.data(); }
        const_iterator end() const noexcept { return _entries.data() + _count; }
        size_t size() const noexcept { return _count; }
        bool empty() const noexcept { return _count == 0; }
        const Entry* operator[](size_t index) const noexcept { return _entries[index]; }

    private:
        friend class SipRegistry;
        std::array<const Entry*, MAX_DEVICES> _entries{};
        size_t _count = 0;
    };

    // What a lapse reports with each device's client: how many devices its
    // number had left right after that one ended, so that the last device of
    // a number (0) is told apart from one of several, also when several of
    // a number lapse together.
    using Lapsed = std::function<void(const std::shared_ptr<SipClient>&)>;
    using LapsedDevice = std::function<void(const std::shared_ptr<SipClient>&, size_t remaining)>;

    // expected: how many devices to make room for in the order at once (only
    // address space: the pages are used as it fills). store: the file to
    // keep the registry in, or none.
    explicit SipRegistry(Clock clock, size_t expected = 0, std::unique_ptr<RegistryStore> store = nullptr);
    ~SipRegistry();

    SipRegistry(const SipRegistry&) = delete;
    SipRegistry& operator=(const SipRegistry&) = delete;

    // The whole steps that have passed since the registry was made; after 34
    // years it stays at NEVER - 1, so that an end of NEVER never comes.
    Steps now() const;
    // The end of a lifetime of `lifetime` seconds that starts now: rounded
    // up to a step, so that no phone is cut short, and NEVER where it would
    // pass it.
    Steps endAfter(uint64_t lifetime) const;

    // The number's device refreshed last (added, renewed or replaced; of
    // those refreshed in the same step, the one added last), or nullptr. For
    // a number with one device, that device. Valid until the device ends.
    const Entry* find(std::string_view number) const;
    // The registered numbers (not devices): the count that MAX_CLIENTS bounds.
    size_t size() const noexcept { return _table.size(); }
    // The registered devices of every number.
    size_t deviceTotal() const noexcept { return _order.size(); }

    // The number's devices in the order they were added (none when it is not
    // registered), and how many there are.
    Devices devices(std::string_view number) const;
    size_t deviceCount(std::string_view number) const;
    // The number's device registered from address (IPv4 address and port),
    // or nullptr.
    const Entry* findDevice(std::string_view number, const sockaddr_in& address) const;
    // The number's device refreshed longest ago (of those refreshed in the
    // same step, the one added first), or nullptr.
    const Entry* refreshedLongestAgo(std::string_view number) const;

    // Registers the client's number with the client as its one device. The
    // number must not be registered yet (std::logic_error).
    void add(std::shared_ptr<SipClient> client, Steps end);
    // Registers one more device of the client's number, or its first when
    // the number is not registered yet. A number that has MAX_DEVICES
    // already first loses its device refreshed longest ago, whose client is
    // returned (nullptr when none went) so that the caller can say so; both
    // changes reach the store in one transaction. The client's address must
    // not be that of another device of the number (std::logic_error): that
    // device is renewed or replaced instead.
    std::shared_ptr<SipClient> addDevice(std::shared_ptr<SipClient> client, Steps end);
    // Gives the number's device that find gives a new end.
    void renew(std::string_view number, Steps end);
    // The same for one device (from find, devices or findDevice).
    void renew(const Entry& device, Steps end);
    // Gives the number's device that find gives a new client (with the same
    // number) and end: for a number with one device, its only one.
    void replace(std::shared_ptr<SipClient> client, Steps end);
    // Gives one device a new client (with the same number: a phone that moved
    // to another address, or registers at another of the server's
    // addresses) and end. The entry stays where it is, in the order of the
    // number's devices too. The client's address must not be that of
    // another device of the number (std::logic_error).
    void replaceDevice(const Entry& device, std::shared_ptr<SipClient> client, Steps end);
    // Ends every device of number, if it is registered.
    void remove(std::string_view number);
    // Ends one device; the number stays registered while it has another.
    // Returns how many devices the number has left. The entry is gone after
    // the call (its client lives on where it is shared).
    size_t removeDevice(const Entry& device);
    // Removes every device whose end has come, earliest end first, and hands
    // each one's client to lapsed after all their removals (in one
    // transaction of the store).
    void expire(const Lapsed& lapsed);
    void expire(const LapsedDevice& lapsed);

    // Adds the devices the store found at its start, whose lifetimes have
    // not passed, for at most `room` numbers and MAX_DEVICES devices per
    // number; returns how many devices. Each counts as refreshed now.
    size_t restore(size_t room);
    // Writes the ends that refreshes moved since the last call, in one
    // transaction. Called about twice a second, so that a refresh is in the
    // file well before half of its lifetime has passed.
    void saveRefreshes();
    bool hasStore() const noexcept { return _store != nullptr; }
    RegistryStore* store() const noexcept { return _store.get(); }

    // Calls visit(entry) for every device: number by number in no
    // particular order, a number's devices in the order they were added.
    template <class Visit>
    void forEach(Visit visit) const {
        for (const auto& node : _table) {
            for (const Entry* device = node.second; device != nullptr; device = device->_next) {
                visit(*device);
            }
        }
    }

private:
    // Keyed by a view of the number of the number's first device's client;
    // the value is that first device, the head of the list of its devices.
    using Table = std::unordered_map<std::string_view, Entry*>;

    bool earlier(uint32_t a, uint32_t b) const { return _order[a]->end < _order[b]->end; }
    void swapPlaces(uint32_t a, uint32_t b);
    // Restores the order around place after its end changed.
    void reorder(uint32_t place);
    void siftUp(uint32_t place);
    void siftDown(uint32_t place);

    // A new device at the end of the number's list (a new number when `it`
    // is the table's end) and in the order.
    Entry& insert(Table::iterator it, std::shared_ptr<SipClient> client, Steps end);
    // Takes the device out of the order.
    void unorder(Entry& device);
    // Takes the device out of the order and of its number's list (the number
    // out of the table when it was its last) and frees it; returns how many
    // devices the number has left.
    size_t erase(Table::iterator it, Entry& device);
    // The table's key views the first device's client: after that client
    // changed, the key views the new one.
    void rekey(Table::iterator it);
    Table::iterator numberOf(const Entry& device);
    // A device of the number other than `except` registered from address.
    const Entry* deviceAt(const Entry* first, const sockaddr_in& address, const Entry* except) const;
    static size_t countFrom(const Entry* first);

    // The wall clock's seconds since 1970 at the end `end`, rounded up.
    int64_t wallClockOf(Steps end) const;
    RegistryStore::Row rowOf(const Entry& entry) const;
    static RegistryStore::Device deviceOf(const SipClient& client);
    // Runs write on the store, if there is one; after a failed write, the
    // whole registry is written instead.
    template <class Write>
    void persist(Write write);

    Clock _clock;
    std::chrono::steady_clock::time_point _start;
    Table _table;
    // A binary heap by end: the earliest at the front.
    std::vector<Entry*> _order;
    std::unique_ptr<RegistryStore> _store;
    // Devices that became unsaved since the last saveRefreshes (one may be
    // here after it has gone or moved: it is looked up again).
    std::vector<RegistryStore::Device> _unsaved;
};

}  // namespace KORVALIN::VOIP::SIP
