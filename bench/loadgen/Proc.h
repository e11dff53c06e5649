#pragma once

// What the kernel says of a process, for every run of loadgen: the CPU time,
// sleeps and resident memory of the program under test (from /proc), the
// CPU time of loadgen itself, the clock the runs are bounded by, and pinning
// to one CPU.

#include <sys/types.h>

#include <chrono>

namespace loadgen {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// utime + stime of the whole process, in clock ticks; -1 when unknown.
long cpuTicks(pid_t pid);
double ticksToMs(long ticks);

// How often the process's threads gave up the CPU of their own accord
// (voluntary_ctxt_switches, summed over its threads): a program under load
// sleeps each time its receive finds no datagram waiting, so this counts how
// often the load generator let it run dry.
long voluntarySwitches(pid_t pid);

// VmRSS in bytes; -1 when unknown.
long rssBytes(pid_t pid);

// CPU time of this process (all its threads), in ms.
double ownCpuMs();

// What a run cost: the program under test's CPU time and sleeps, loadgen's
// own CPU time, and the program's resident memory before and after.
struct Cost {
    long cpuTicks = 0;
    long sleeps = 0;        // voluntary context switches
    double ownCpuMs = 0;
    long rssBefore = 0;
    long rssAfter = 0;
};

// Takes the figures of the program `pid` at its making and gives what has
// changed since at cost().
class CostMeter {
public:
    explicit CostMeter(pid_t pid);
    Cost cost() const;

private:
    pid_t _pid;
    Cost _start;
};

// Keeps the calling thread (and what it starts from now on) on one CPU.
void pinTo(int cpu);

}  // namespace loadgen
