// Reads a process's CPU time, voluntary context switches and resident memory
// from /proc, and this process's own CPU time, for loadgen's figures.

#include "Proc.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace loadgen {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. A file that could not be read gives an empty text and so -1.
    const size_t paren = all.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    // Skips ") ", so that the first field read is the state, number 3.
    std::istringstream fields(all.substr(paren + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After "(comm) " come: state(3) ppid(4) ... utime(14) stime(15).
    for (int n = 3; n <= 15 && (fields >> field); ++n) {
        if (n == 14) utime = std::atol(field.c_str());
        if (n == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

double ticksToMs(long ticks) {
    // At 100 ticks a second, 250 ticks are 2500 ms.
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long voluntarySwitches(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr) return -1;
    long total = 0;
    while (const dirent* e = ::readdir(dir)) {
        // Passes over "." and ".."; the other entries are thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(task + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // The name must stand at the start of the line, or "nonvoluntary_ctxt_switches:" would
            // be counted too. It is 24 characters long, and atol skips the blank after it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
        }
    }
    ::closedir(dir);
    return total;
}

long rssBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives the value in kB: 5120 becomes 5242880 bytes.
            return std::atol(line.c_str() + 6) * 1024;
        }
    }
    return -1;
}

double ownCpuMs() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // User and system time together: 1 s and 250000 us make 1250 ms.
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

CostMeter::CostMeter(pid_t pid) : _pid(pid) {
    _start.rssBefore = rssBytes(pid);
    _start.cpuTicks = cpuTicks(pid);
    _start.sleeps = voluntarySwitches(pid);
    // Read last, so that loadgen's own work on the /proc files above is not charged to the run.
    _start.ownCpuMs = ownCpuMs();
}

// Leaves _start as it is, so a later call again counts from the making of the meter.
Cost CostMeter::cost() const {
    Cost c;
    c.cpuTicks = cpuTicks(_pid) - _start.cpuTicks;
    c.sleeps = voluntarySwitches(_pid) - _start.sleeps;
    c.ownCpuMs = ownCpuMs() - _start.ownCpuMs;
    c.rssBefore = _start.rssBefore;
    c.rssAfter = rssBytes(_pid);
    return c;
}

// Threads already running beside the caller keep the CPUs they had.
void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace loadgen
