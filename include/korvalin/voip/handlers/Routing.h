#pragma once

// Where a call goes (the target set of RFC 3261 §16.5): a number's devices,
// a group's members (all at once, or in turn), a number's forwarding target,
// the number a phone's own redirect names. Each step is checked against the
// call's history, so that a chain of forwardings ends (at most MAX_STEPS
// steps) and no number is rung twice (a loop 100 -> 200 -> 100).
//
// Owns: the office's groups and forwardings as read from the registry file;
// per routed call, its Route (the numbers tried, the stage it is at, its
// timer). The forks hold each call's Route; only this unit and the relay
// read it.
// Answers: nothing itself; it says which number rings next and why.
// Receiver thread only; not locked.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

class Routing {
public:
    using Time = std::chrono::steady_clock::time_point;

    // Most steps of a call: forwardings and redirects followed.
    static constexpr size_t MAX_STEPS = 5;

    struct Group {
        // In the order they ring in turn.
        std::vector<std::string> members;
        // Each member's time when they ring in turn; 0: all at once.
        std::chrono::seconds each{0};

        bool operator==(const Group& other) const { return members == other.members && each == other.each; }
    };
    struct Forwarding {
        // The target of each condition; empty for none.
        std::string always;
        std::string busy;
        std::string noAnswer;
        std::string unavailable;
        // Ringing before a no-answer forwarding.
        std::chrono::seconds after{20};

        bool operator==(const Forwarding& other) const {
            return always == other.always && busy == other.busy && noAnswer == other.noAnswer &&
                   unavailable == other.unavailable && after == other.after;
        }
    };
    using Groups = std::unordered_map<std::string, Group>;
    using Forwardings = std::unordered_map<std::string, Forwarding>;

    // Why a step was taken, as a Diversion header names it (RFC 5806).
    enum class Reason { Unconditional, Busy, NoAnswer, Unavailable, Deflection };
    static std::string_view reasonText(Reason reason);

    // Puts them in force: whether they differ from those in force before.
    bool set(Groups groups, Forwardings forwardings);
    // Whether any group or forwarding is set: while none is, calls go as
    // they always did.
    bool any() const noexcept { return !_groups.empty() || !_forwardings.empty(); }
    size_t groupCount() const noexcept { return _groups.size(); }
    size_t forwardingCount() const noexcept { return _forwardings.size(); }
    const Group* groupOf(std::string_view number) const;
    const Forwarding* forwardingOf(std::string_view number) const;
    // Whether a call to number is routed here rather than relayed as it
    // always was: a group, or a number with a forwarding.
    bool routes(std::string_view number) const { return groupOf(number) || forwardingOf(number); }

    // One routed call's way.
    struct Route {
        // The caller's number (its own devices are never rung by a group).
        std::string caller;
        // Every number a step reached, in order.
        std::vector<std::string> tried;
        size_t steps = 0;
        // The number whose devices ring now, and the set of branches they
        // are in the fork.
        std::string current;
        unsigned set = 0;
        // The group being rung, if any, its members as they were when the
        // call came, and for one in turn the next member and each one's time.
        std::string group;
        std::vector<std::string> members;
        size_t nextMember = 0;
        std::chrono::seconds each{0};
        // The Diversion lines the targets get, the newest first, above any
        // the caller sent.
        std::vector<std::string> diversions;
        // What its timer does when due.
        enum class Wait { None, NoAnswer, NextMember } wait = Wait::None;
        Time due{};
        // A member or number was busy; a step was refused as a loop; the
        // members or targets are all used up.
        bool busy = false;
        bool loop = false;
        bool exhausted = false;
        // One device chosen by the call itself (a Replaces, a pickup): no
        // step follows it, and its final answer is the caller's.
        bool fixed = false;
    };

    // Whether a and b are members of one group, or b is a group of a.
    bool shareGroup(std::string_view a, std::string_view b) const;

    // Whether a step from route's history may reach number: not beyond
    // MAX_STEPS, and never a number already tried (then route.loop).
    bool mayReach(Route& route, std::string_view number) const;

private:
    Groups _groups;
    Forwardings _forwardings;
};

}  // namespace KORVALIN::VOIP::HANDLERS
