// Runs a scenario on each program in turn, and makes the table and the
// key=value lines of the medians and ratios that scripts/bench reads.

#include "Report.h"

#include "Drops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace loadgen {

// Indexed by Role, so the order must follow the enum. The names are also part of the keys that
// values() writes.
const char* const ROLE_NAMES[ROLES] = {"reflector", "batched", "server", "baseline"};

std::string_view expectedReply(Role role) { return isReflector(role) ? "REGISTER " : "SIP/2.0 200 OK\r\n"; }

namespace {

// Takes a copy, since sorting the caller's vector would lose the order of the rounds. 3, 1, 2 give
// 2; 4, 1, 3, 2 give the mean of the middle two, 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The first line each program writes once it listens.
const std::string REFLECTOR_START_LINE = "Reflector has been started. Listening ...";

}  // namespace

// Keeps "no runs" apart from a measured 0, which median alone would not do.
std::optional<double> med(const Runs& runs, const std::string& key) {
    const auto it = runs.find(key);
    if (it == runs.end() || it->second.empty()) return std::nullopt;
    return median(it->second);
}

std::string fmt(std::optional<double> v) {
    if (!v) return "-";
    char buf[32];
    // Whole numbers, such as counts, are shown without decimals: 12 gives "12", not "12.0".
    if (*v == std::floor(*v) && std::fabs(*v) < 1e9) {
        std::snprintf(buf, sizeof(buf), "%.0f", *v);
        return buf;
    }
    const double a = std::fabs(*v);
    // Fewer decimals the larger the number: 1234.6 gives "1235", 12.34 "12.3", 1.5 "1.500" and
    // 0.05 "0.0500".
    std::snprintf(buf, sizeof(buf), a >= 1000 ? "%.0f" : a >= 10 ? "%.1f" : a >= 0.1 ? "%.3f" : "%.4f", *v);
    return buf;
}

// The rounds are the outer loop, so the programs take turns and a slow drift of the machine falls
// on all of them rather than on one. When a run fails, the figures gathered until then stay in
// results.
bool measure(const Options& o, int rounds, const Body& body, Results& results, bool reflectors) {
    for (int round = 0; round < rounds; ++round) {
        for (int role = 0; role < ROLES; ++role) {
            const std::string& path = role == REFLECTOR ? o.reflector
                                      : role == BATCHED ? o.batchReflector
                                      : role == SERVER  ? o.server
                                                        : o.baseline;
            // A program passed over here gets no runs, which add() turns into an empty value and
            // the table into "-".
            if (path.empty() || (isReflector(role) && !reflectors)) continue;
            Target target(ROLE_NAMES[role], path,
                          isReflector(role) ? REFLECTOR_START_LINE : korvalin_test::STARTED_LINE, o.targetCpu);
            if (!target.start(o.ip)) return false;
            const std::optional<Figures> figures = body(target, static_cast<Role>(role));
            // Stops the program before looking at the figures, so that a failed run also ends its
            // process and has its drops noted. The body may have stopped the target already, as
            // the SIPp scenario does with the server.
            target.stop();
            noteDrops(static_cast<Role>(role), target.drops());
            if (!figures) {
                std::cerr << "loadgen: run against the " << target.name() << " failed" << std::endl;
                return false;
            }
            // One value per round and key, in the order of the rounds; a key the body left out
            // gets none for that round.
            for (const auto& [k, v] : *figures) results[role][k].push_back(v);
        }
    }
    return true;
}

void Report::add(const std::string& key, const std::string& label, const std::string& unit, const Results& results,
                 const std::string& runKey, const std::string& goal, bool ratio) {
    // The value and the rounds start empty and are filled per role below.
    Figure f{key, label, unit, goal, ratio, {}, {}};
    for (int role = 0; role < ROLES; ++role) {
        f.value[role] = med(results[role], runKey);
        const auto it = results[role].find(runKey);
        if (it != results[role].end()) f.rounds[role] = it->second;
    }
    _figures.push_back(std::move(f));
}

// The heads and the cells are matched by position alone, so a column must be added to both in the
// same place and under the same condition.
std::string Report::table() const {
    std::vector<std::string> head = {"reflector"};
    if (_batched) head.push_back("batched");
    head.insert(head.end(), {"server", "srv/refl"});
    if (_batched) head.push_back("srv/batch");
    if (_baseline) head.insert(head.end(), {"baseline", "base/refl"});
    if (_baseline && _batched) head.push_back("base/batch");
    std::ostringstream out;
    row(out, "figure", head, "goal");
    // 46 for the label, 11 for each cell and 20 for the goal: three columns give 99 dashes.
    out << std::string(46 + 11 * head.size() + 20, '-') << "\n";
    for (const Figure& f : _figures) {
        std::vector<std::string> cells = {fmt(f.value[REFLECTOR])};
        if (_batched) cells.push_back(fmt(f.value[BATCHED]));
        cells.insert(cells.end(), {fmt(f.value[SERVER]), fmt(ratio(f, SERVER, REFLECTOR))});
        if (_batched) cells.push_back(fmt(ratio(f, SERVER, BATCHED)));
        if (_baseline) cells.insert(cells.end(), {fmt(f.value[BASELINE]), fmt(ratio(f, BASELINE, REFLECTOR))});
        if (_baseline && _batched) cells.push_back(fmt(ratio(f, BASELINE, BATCHED)));
        row(out, f.label + (f.unit.empty() ? "" : " (" + f.unit + ")"), cells, f.goal);
    }
    for (const std::string& n : _notes) out << n << "\n";
    return out.str();
}

// What was not measured gets no line at all, where the table shows "-". Numbers have the stream's
// default six significant digits, so 1234567 is written as 1.23457e+06.
std::string Report::values() const {
    std::ostringstream out;
    for (const Figure& f : _figures) {
        for (int role = 0; role < ROLES; ++role) {
            if (f.value[role]) out << f.key << "." << ROLE_NAMES[role] << "=" << *f.value[role] << "\n";
            // With a single round the list would only repeat the median.
            if (f.rounds[role].size() > 1) {
                out << f.key << "." << ROLE_NAMES[role] << ".rounds=";
                for (size_t i = 0; i < f.rounds[role].size(); ++i) out << (i ? " " : "") << f.rounds[role][i];
                out << "\n";
            }
        }
        // Tests whether there is a ratio, not its value: a ratio of 0 is still written.
        if (const auto r = ratio(f, SERVER, REFLECTOR)) out << f.key << ".ratio=" << *r << "\n";
        if (const auto r = ratio(f, SERVER, BATCHED)) out << f.key << ".batched_ratio=" << *r << "\n";
        if (const auto r = ratio(f, BASELINE, REFLECTOR)) out << f.key << ".baseline_ratio=" << *r << "\n";
        if (const auto r = ratio(f, BASELINE, BATCHED)) out << f.key << ".baseline_batched_ratio=" << *r << "\n";
    }
    return out.str();
}

std::optional<double> Report::ratio(const Figure& f, Role role, Role to) {
    // No ratio when the figure asks for none, either side was not measured, or the divisor is 0. A
    // server at 30 against a reflector at 20 gives 1.5.
    if (!f.ratio || !f.value[role] || !f.value[to] || *f.value[to] == 0) return std::nullopt;
    return *f.value[role] / *f.value[to];
}

void Report::row(std::ostringstream& out, const std::string& label, const std::vector<std::string>& cells,
                 const std::string& goal) {
    char cell[64];
    // Pads a short label to 46 characters but does not cut a longer one, which pushes its cells to
    // the right; the buffer ends it at 63.
    std::snprintf(cell, sizeof(cell), "%-46s", label.c_str());
    out << cell;
    for (const std::string& c : cells) {
        // A blank and ten characters, the 11 per cell that table() counts for its line of dashes.
        std::snprintf(cell, sizeof(cell), " %10s", c.c_str());
        out << cell;
    }
    out << "  " << goal << "\n";
}

}  // namespace loadgen
