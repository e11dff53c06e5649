// bench/loadgen: measures KorvalinVoIP over loopback against two bare UDP
// reflectors (and an earlier build of the server) in one run, for
// scripts/bench. It starts each program itself on a free port, drives it,
// reads its CPU time, sleeps and resident memory from /proc, and stops it by
// closing its standard input; then it prints the table of medians and writes
// the key=value figures.
//
// The scenarios, each on fresh processes: flood, idle, registrations
// (Flood.h), storm (Storm.h), calls, burst, sessions (Calls.h), sipp (Sipp.h), passwords
// (Passwords.h), fork (Calls.h), and, only when asked for with --only, group; for each, the
// datagrams dropped at the program's socket (Drops.h). Every loop is bounded in count and in
// time; all traffic goes to loopback.

#include "Calls.h"
#include "Drops.h"
#include "Flood.h"
#include "Options.h"
#include "Passwords.h"
#include "Proc.h"
#include "Report.h"
#include "Sipp.h"
#include "Storm.h"

#include <signal.h>
#include <sys/prctl.h>

#include <fstream>
#include <iostream>

namespace loadgen {
// The calls of the fork scenario on a server with groups (Calls.cpp), in turn
// to numbers on three devices and to groups of three members, each on one
// device: the CPU per call of each and their ratio.
bool groupScenario(const Options& o, Report& report);
}  // namespace loadgen

int main(int argc, char** argv) {
    using namespace loadgen;
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (o.generatorCpu >= 0) pinTo(o.generatorCpu);
    // The saturated runs' pauses are a few microseconds: the timer slack
    // that a thread has by default would stretch them.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    const struct {
        const char* name;
        bool (*run)(const Options&, Report&);
        bool wanted;
    } scenarios[] = {
        {"flood", floodScenario, true},
        {"idle", idleScenario, true},
        {"registrations", registrationsScenario, true},
        {"storm", stormScenario, true},
        {"calls", callsScenario, true},
        {"burst", burstScenario, true},
        {"sessions", sessionsScenario, true},
        {"sipp", sippScenario, !o.sipp.empty()},
        {"passwords", passwordsScenario, true},
        {"fork", forkScenario, true},
        {"group", groupScenario, o.only == "group"},
    };
    Report report(!o.baseline.empty(), !o.batchReflector.empty());
    bool ok = true;
    for (const auto& s : scenarios) {
        if (ok && s.wanted && (o.only.empty() || o.only == s.name)) {
            ok = s.run(o, report);
            addDropsRow(report, s.name);
        }
    }

    const std::string table = report.table();
    std::cout << table << std::flush;
    if (!o.tableFile.empty()) std::ofstream(o.tableFile) << table;
    if (!o.valuesFile.empty()) std::ofstream(o.valuesFile) << report.values();
    return ok ? 0 : 1;
}
