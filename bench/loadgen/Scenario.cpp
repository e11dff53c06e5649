// The measure and the rows of a scenario, and the cost figures of a run at
// saturation.

#include "Scenario.h"

#include <utility>

namespace loadgen {

Row::Row(std::string key, std::string label, std::string unit, std::string run, std::string goal, bool ratio)
    : key(std::move(key)),
      label(std::move(label)),
      unit(std::move(unit)),
      run(std::move(run)),
      goal(std::move(goal)),
      ratio(ratio) {}

bool measureRows(const Options& o, int rounds, const Body& body, const Rows& rows, Report& report,
                 Results* results) {
    Results res;
    const bool ok = measure(o, rounds, body, res);
    // Must come before the move below, which empties res. After a failed run the rows hold the
    // medians of the runs that did finish.
    for (const Row& r : rows) report.add(r.key, r.label, r.unit, res, r.run, r.goal, r.ratio);
    if (results) *results = std::move(res);
    return ok;
}

Costs::Costs(std::string key, std::string label, Per per, std::string prefix, std::string generator)
    : _key(std::move(key)),
      _label(std::move(label)),
      _per(per),
      _prefix(std::move(prefix)),
      _generator(std::move(generator)) {}

// work and seconds are divisors and must not be 0. With 1000 units, 2500 ms of CPU over 50000
// requests give 50 ms per 1000 requests.
void Costs::addFigures(Figures& f, const Cost& program, double generatorCpuMs, double seconds, double work) const {
    f[_prefix + "cpu"] = ticksToMs(program.cpuTicks) * _per.units / work;
    f[_prefix + "sleeps"] = _per.units * static_cast<double>(program.sleeps) / work;
    f[_prefix + "gen_cpu"] = generatorCpuMs * _per.units / work;
    // 1500 ms of CPU in a run of 2 s are 75 %.
    f[_prefix + "gen_load"] = 100.0 * generatorCpuMs / (1000.0 * seconds);
}

void Costs::addProgramRows(Rows& rows, const std::string& cpuGoal) const {
    // The run names here and in addGeneratorRows must be those addFigures stores, prefix included;
    // otherwise add() finds no runs and the row shows "-".
    rows.emplace_back(_key + ".cpu_ms" + _per.key, _label + ": CPU" + _per.label, "ms", _prefix + "cpu", cpuGoal);
    rows.emplace_back(_key + ".sleeps" + _per.key, _label + ": sleeps" + _per.label, "", _prefix + "sleeps", "");
}

void Costs::addGeneratorRows(Rows& rows) const {
    rows.emplace_back(_key + ".generator_cpu_ms" + _per.key, _label + ": " + _generator + " CPU" + _per.label, "ms",
                      _prefix + "gen_cpu", "");
    // A share of the run's time, not a cost per unit of work, so the key goes without _per.key,
    // and false keeps the row out of the ratios.
    rows.emplace_back(_key + ".generator_load", _label + ": " + _generator + " CPU", "% of a core",
                      _prefix + "gen_load", "", false);
}

}  // namespace loadgen
