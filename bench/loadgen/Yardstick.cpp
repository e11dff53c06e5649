// Runs bench/refgen against the program under test and reads its one line,
// for the flood scenario's yardstick rows.

#include "Yardstick.h"

#include "Child.h"
#include "Proc.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace loadgen {

std::optional<YardstickRun> yardstickRun(Target& target, const Options& o) {
    char output[] = "/tmp/loadgen-refgen-XXXXXX";
    const int fd = ::mkstemp(output);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    const CostMeter meter(target.pid());
    // Another number than loadgen's flood (1000), which the server answers
    // at loadgen's address.
    const pid_t pid = startChild({o.refgen, "-i", o.ip, "-p", std::to_string(ntohs(target.address().sin_port)),
                                  "-u", "1001", "-n", std::to_string(o.floodCount), "-w",
                                  std::to_string(o.refgenWindow), "-t", std::to_string(o.maxSeconds)},
                                 output);
    const int status = pid > 0 ? waitChild(pid, o.maxSeconds + 10.0) : -1;
    YardstickRun r;
    r.cost = meter.cost();
    std::ifstream in(output);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(output);
    if (status != 0 ||
        std::sscanf(line.c_str(), "replies=%ld lost=%ld seconds=%lf rps=%lf cpu_ms=%lf", &r.replies, &r.lost,
                    &r.seconds, &r.rps, &r.ownCpuMs) != 5 ||
        r.replies == 0) {
        std::cerr << "loadgen: refgen ended with status " << status << " and reported: " << line << std::endl;
        return std::nullopt;
    }
    return r;
}

}  // namespace loadgen
