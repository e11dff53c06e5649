#pragma once

// The command line of bench/loadgen, for scripts/bench and for a developer
// who runs one scenario by hand: which programs to measure, and how much
// load each scenario sends.

#include <string>

namespace loadgen {

struct Options {
    std::string server;
    std::string reflector;
    std::string batchReflector;  // the reflector that works in batches of datagrams
    std::string baseline;        // an earlier build of the server, measured in the same run
    std::string refgen;          // the C yardstick, run after each flood
    int refgenWindow = 64;
    std::string sipp;            // SIPp, for calls at a fixed rate
    std::string sippScenarios = "tests/interop/sipp";
    long sippCalls = 3000;
    int sippRate = 200;
    int targetCpu = -1;          // pin the program under test to this CPU (-1: let the kernel choose)
    int generatorCpu = -1;       // and loadgen (with what it forks) to this one
    std::string ip = "127.0.0.1";
    std::string only;            // run only this scenario
    std::string valuesFile;      // key=value results
    std::string tableFile;       // the printed table
    int rounds = 3;              // flood, idle, calls, SIPp, passwords, fork: median over this many runs per program
    long floodCount = 300000;
    int floodWindow = 64;
    long idleCount = 1000;       // REGISTERs one at a time on an idle program
    long registrations = 100000;
    int regWindow = 64;
    long calls = 50000;
    int maxOpen = 800;
    int pairs = 2;
    int callWindow = 64;
    long sessions = 20000;
    double maxSeconds = 30.0;    // bound of one measured phase
};

void usage();

// False when an option is unknown, lacks its value, or the server or the
// reflector is missing.
bool parseOptions(int argc, char** argv, Options& o);

}  // namespace loadgen
