#pragma once

// What the scenarios of loadgen have in common: the one signature main runs
// them by, the way each is measured and reported (its runs on every program,
// then one row of the report per figure), and the cost figures of a run at
// saturation, which the REGISTER flood, its C yardstick and the calls count
// alike.

#include "Options.h"
#include "Proc.h"
#include "Report.h"

#include <string>
#include <vector>

namespace loadgen {

// A scenario: measures every program and adds its figures to the report;
// false when a run failed.
using Scenario = bool(const Options& o, Report& report);

// A row of the report: the median of each program's runs under the figure
// `run`, as `key` (see Report::add).
struct Row {
    Row(std::string key, std::string label, std::string unit, std::string run, std::string goal, bool ratio = true);

    std::string key;
    std::string label;
    std::string unit;
    std::string run;
    std::string goal;
    bool ratio;
};
using Rows = std::vector<Row>;

// Runs body on a fresh process of each program, rounds times (measure), then
// adds the rows, also when a run failed; false when one did. results, when
// given, receives the runs.
bool measureRows(const Options& o, int rounds, const Body& body, const Rows& rows, Report& report,
                 Results* results = nullptr);

// What the cost figures of a scenario are counted per: 1000 requests, or one
// call.
struct Per {
    const char* key;    // after the key of a row: "_per_1000"
    const char* label;  // after its label: "/1000 req"
    double units;       // requests or calls in one
};
constexpr Per PER_1000_REQUESTS{"_per_1000", "/1000 req", 1000.0};
constexpr Per PER_CALL{"", " per call", 1.0};

// The cost figures of a run at saturation and their rows. The figures, each
// name after the prefix (the yardstick's begin with "c_"): cpu, the
// program's CPU in ms, and sleeps, how often it went to sleep, each per Per;
// gen_cpu, the generator's CPU in ms per Per; gen_load, the generator's CPU
// over the run in % of a core. Their rows, for the scenario key flood and
// its label "REGISTER flood": flood.cpu_ms_per_1000 ("REGISTER flood:
// CPU/1000 req"), flood.sleeps_per_1000, flood.generator_cpu_ms_per_1000
// ("REGISTER flood: generator CPU/1000 req") and flood.generator_load; for
// the calls, calls.cpu_ms ("calls: CPU per call") and so on.
class Costs {
public:
    // generator: what the generator is called in the labels.
    Costs(std::string key, std::string label, Per per, std::string prefix = "",
          std::string generator = "generator");

    // A run of work requests or calls that took seconds: the program's cost
    // and the generator's CPU time in ms.
    void addFigures(Figures& f, const Cost& program, double generatorCpuMs, double seconds, double work) const;

    // The program's rows (cpu, sleeps), the first with cpuGoal.
    void addProgramRows(Rows& rows, const std::string& cpuGoal) const;
    // The generator's rows (gen_cpu, gen_load).
    void addGeneratorRows(Rows& rows) const;

private:
    std::string _key;
    std::string _label;
    Per _per;
    std::string _prefix;
    std::string _generator;
};

}  // namespace loadgen
