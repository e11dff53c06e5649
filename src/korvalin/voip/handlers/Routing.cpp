/*
 * Answers routing questions from two tables keyed by number, groups and forwardings, which set
 * replaces together. The lookups hand out pointers into these tables, so a pointer must not be
 * kept across a call to set. The progress of a single route lives in the caller's Route, not here.
 */
#include "korvalin/voip/handlers/Routing.h"

#include <algorithm>

namespace KORVALIN::VOIP::HANDLERS {

std::string_view Routing::reasonText(Reason reason) {
    switch (reason) {
        case Reason::Unconditional: return "unconditional";
        case Reason::Busy: return "user-busy";
        case Reason::NoAnswer: return "no-answer";
        case Reason::Unavailable: return "unavailable";
        case Reason::Deflection: return "deflection";
    }
    return "unknown";
}

bool Routing::set(Groups groups, Forwardings forwardings) {
    // Compared before the moves, which overwrite the old tables.
    const bool changed = groups != _groups || forwardings != _forwardings;
    _groups = std::move(groups);
    _forwardings = std::move(forwardings);
    return changed;
}

const Routing::Group* Routing::groupOf(std::string_view number) const {
    if (_groups.empty()) {
        return nullptr;
    }
    const auto it = _groups.find(std::string(number));
    return it == _groups.end() ? nullptr : &it->second;
}

const Routing::Forwarding* Routing::forwardingOf(std::string_view number) const {
    if (_forwardings.empty()) {
        return nullptr;
    }
    const auto it = _forwardings.find(std::string(number));
    return it == _forwardings.end() ? nullptr : &it->second;
}

// Not symmetric: a must be a member, while b may be a member or the group's own number.
bool Routing::shareGroup(std::string_view a, std::string_view b) const {
    for (const auto& [number, group] : _groups) {
        const auto& members = group.members;
        if (std::find(members.begin(), members.end(), a) == members.end()) {
            continue;
        }
        if (number == b || std::find(members.begin(), members.end(), b) != members.end()) {
            return true;
        }
    }
    return false;
}

// A number already tried marks the route as a loop; running out of steps refuses without that
// mark.
bool Routing::mayReach(Route& route, std::string_view number) const {
    if (std::find(route.tried.begin(), route.tried.end(), number) != route.tried.end()) {
        route.loop = true;
        return false;
    }
    return route.steps < MAX_STEPS;
}

}  // namespace KORVALIN::VOIP::HANDLERS
