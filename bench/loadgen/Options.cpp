// The command line of bench/loadgen, for scripts/bench and a developer who
// starts it by hand: its help text and its parsing.

#include "Options.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace loadgen {

// The defaults printed here are typed into the text, not read from Options. A default changed in
// Options.h has to be changed here too, as with the 64 of --refgen-window, and an option added to
// parseOptions needs its own line in this text.
void usage() {
    std::cout
        << "usage: loadgen --server PATH --reflector PATH [--batch-reflector PATH] [--baseline PATH] [options]\n"
           "  --batch-reflector PATH  the reflector that answers in batches (recvmmsg/sendmmsg)\n"
           "  --baseline PATH      an earlier build of the server, measured in the same run\n"
           "  --refgen PATH        bench/refgen: after each flood, the same flood by this plain C generator\n"
           "  --refgen-window N    its requests in flight (default 64)\n"
           "  --sipp PATH          SIPp: also calls at a fixed rate, server only (scenario sipp)\n"
           "  --sipp-scenarios DIR its answered-call scenarios (default tests/interop/sipp)\n"
           "  --sipp-calls N       calls per SIPp run (default 3000)\n"
           "  --sipp-rate N        calls per second (default 200)\n"
           "  --only NAME          flood | idle | registrations | storm | calls | burst |\n"
           "                       sessions | sipp | passwords | fork | group (run only when named)\n"
           "  --rounds N           runs per program for flood, idle, calls, SIPp, passwords, fork\n"
           "                       and group\n"
           "                       (median; default 3)\n"
           "  --flood-count N      REGISTER requests per flood run (default 300000)\n"
           "  --flood-window N     requests in flight (default 64)\n"
           "  --idle-count N       REGISTERs one at a time on an idle program (default 1000)\n"
           "  --registrations N    distinct numbers (default 100000)\n"
           "  --calls N            calls per call run (default 50000)\n"
           "  --max-open N         bound on open calls (default 800)\n"
           "  --pairs N            pairs of phones (default 2)\n"
           "  --call-window N      datagrams in flight during calls (default 64)\n"
           "  --sessions N         calls held open for the memory figure (default 20000)\n"
           "  --target-cpu N       run the program under test on CPU N only (default: where the kernel likes)\n"
           "  --generator-cpu N    run loadgen (and refgen) on CPU N only\n"
           "  --max-seconds S      time bound of one measured phase (default 30)\n"
           "  --values FILE        write key=value results\n"
           "  --table FILE         write the table\n";
}

// Writes straight into o as it goes, so an option that is not given keeps the default from
// Options, and one given twice keeps its last value. After a false return, o may already hold the
// options read before the bad one.
bool parseOptions(int argc, char** argv, Options& o) {
    // Starts at 1 to pass over the program's name. Each round uses up two words, the name here and
    // its value through the ++i below.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a name in last place fails here before it is even looked
        // up. A lone "--help" therefore returns false as well.
        if (i + 1 >= argc) {
            return false;
        }
        // The next word is the value whatever it looks like: "--only --rounds 3" sets only to
        // "--rounds", then fails on the "3", which has no word after it.
        const std::string v = argv[++i];
        const char* n = v.c_str();
        // atoi and atol give 0 for text without a number, so where std::max is applied "--rounds
        // x" becomes 1. Its two arguments must have one type, hence 1L beside atol and 1 beside
        // atoi. The CPU options are left unclamped because -1 is a meaningful value there.
        if (a == "--server") o.server = v;
        else if (a == "--reflector") o.reflector = v;
        else if (a == "--batch-reflector") o.batchReflector = v;
        else if (a == "--baseline") o.baseline = v;
        else if (a == "--refgen") o.refgen = v;
        else if (a == "--sipp") o.sipp = v;
        else if (a == "--sipp-scenarios") o.sippScenarios = v;
        else if (a == "--sipp-calls") o.sippCalls = std::max(1L, std::atol(n));
        else if (a == "--sipp-rate") o.sippRate = std::max(1, std::atoi(n));
        else if (a == "--target-cpu") o.targetCpu = std::atoi(n);
        else if (a == "--generator-cpu") o.generatorCpu = std::atoi(n);
        else if (a == "--refgen-window") o.refgenWindow = std::max(1, std::atoi(n));
        else if (a == "--only") o.only = v;
        else if (a == "--values") o.valuesFile = v;
        else if (a == "--table") o.tableFile = v;
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(n));
        else if (a == "--flood-count") o.floodCount = std::atol(n);
        else if (a == "--flood-window") o.floodWindow = std::max(1, std::atoi(n));
        else if (a == "--idle-count") o.idleCount = std::max(1L, std::atol(n));
        else if (a == "--registrations") o.registrations = std::atol(n);
        else if (a == "--calls") o.calls = std::atol(n);
        else if (a == "--max-open") o.maxOpen = std::max(1, std::atoi(n));
        else if (a == "--pairs") o.pairs = std::max(1, std::atoi(n));
        else if (a == "--call-window") o.callWindow = std::max(1, std::atoi(n));
        else if (a == "--sessions") o.sessions = std::atol(n);
        else if (a == "--max-seconds") o.maxSeconds = std::atof(n);
        else return false;
    }
    // Checked after the loop so that the options may come in any order. Only that the two paths
    // were given is tested, not that the programs exist.
    return !o.server.empty() && !o.reflector.empty();
}

}  // namespace loadgen
