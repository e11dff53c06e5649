#pragma once

// The programs loadgen measures and what it makes of their figures, for
// scripts/bench and for a reader of its tables: each scenario runs on a fresh
// process of each program in turn (measure), its figures are kept per round,
// and the report gives their medians as a table and as key=value lines,
// with the server's and the baseline's ratios to each reflector.

#include "Options.h"
#include "Target.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// The programs of one run: the reflector and the server always, the batched
// reflector and an earlier build of the server when they are given.
enum Role { REFLECTOR, BATCHED, SERVER, BASELINE, ROLES };
extern const char* const ROLE_NAMES[ROLES];
inline bool isReflector(int role) { return role == REFLECTOR || role == BATCHED; }

// How a REGISTER's reply begins: the server answers 200 OK, a reflector
// sends the request back.
std::string_view expectedReply(Role role);

// Figures of one run of one program, by key; and all runs of all programs.
using Figures = std::map<std::string, double>;
using Runs = std::map<std::string, std::vector<double>>;
using Results = std::array<Runs, ROLES>;

// The median of a program's runs under key; nothing when it has none.
std::optional<double> med(const Runs& runs, const std::string& key);

// A figure as the table shows it: "-" for nothing.
std::string fmt(std::optional<double> v);

// Runs body on a fresh process of each program (reflector, batched
// reflector, server, baseline; the reflectors only when asked), rounds times
// in turn; body returns the figures of one run, or nothing when the run
// failed, which ends the measure with false.
using Body = std::function<std::optional<Figures>(Target&, Role)>;
bool measure(const Options& o, int rounds, const Body& body, Results& results, bool reflectors = true);

class Report {
public:
    Report(bool baseline, bool batched) : _baseline(baseline), _batched(batched) {}

    // The median of each program's runs under runKey, as the figure key.
    void add(const std::string& key, const std::string& label, const std::string& unit, const Results& results,
             const std::string& runKey, const std::string& goal, bool ratio = true);
    // A line below the table.
    void note(const std::string& line) { _notes.push_back(line); }

    // One column for each program measured, then the server's (and the
    // baseline's) ratios to each reflector.
    std::string table() const;
    // key.program=median, key.program.rounds=each round's value, and the
    // ratios: key.ratio and key.batched_ratio (the server's to the reflector
    // and to the batched reflector), key.baseline_ratio and
    // key.baseline_batched_ratio.
    std::string values() const;

private:
    struct Figure {
        std::string key;    // for the values file
        std::string label;  // for the table
        std::string unit;
        std::string goal;
        bool ratio = true;  // also as a ratio to each reflector
        std::array<std::optional<double>, ROLES> value{};
        std::array<std::vector<double>, ROLES> rounds{};  // every run's value, in order
    };

    static std::optional<double> ratio(const Figure& f, Role role, Role to);
    static void row(std::ostringstream& out, const std::string& label, const std::vector<std::string>& cells,
                    const std::string& goal);

    bool _baseline;
    bool _batched;
    std::vector<Figure> _figures;
    std::vector<std::string> _notes;
};

}  // namespace loadgen
