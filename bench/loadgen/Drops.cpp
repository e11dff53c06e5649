#include "Drops.h"

namespace loadgen {

namespace {

// loadgen runs its scenarios one after the other on its main thread.
Results& noted() {
    static Results results;
    return results;
}

}  // namespace

void noteDrops(Role role, long drops) {
    if (drops >= 0) noted()[role]["drops"].push_back(static_cast<double>(drops));
}

void addDropsRow(Report& report, const std::string& scenario) {
    Results& results = noted();
    bool any = false;
    for (const Runs& runs : results) any = any || !runs.empty();
    if (any) report.add(scenario + ".drops", scenario + ": dropped at the socket", "", results, "drops", "0", false);
    results = Results{};
}

}  // namespace loadgen
