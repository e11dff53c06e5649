#pragma once

// The one fork-and-wait of loadgen, for the helper programs that it runs to
// their end (bench/refgen, SIPp): started with standard input from /dev/null
// and their output to a file, waited for with a bound, and killed by their
// own PID when they overrun it. The programs under test are started through
// the test support library's ServerProcess instead (Target.h).

#include <sys/types.h>

#include <string>
#include <vector>

namespace loadgen {

// Starts argv[0] (searched in PATH) with argv, its standard output and error
// to the file `output`, in the folder `dir` when one is given; -1 when it
// could not be started.
pid_t startChild(const std::vector<std::string>& argv, const std::string& output, const std::string& dir = "");

// Waits for the child's end for at most `seconds`, then kills it by its PID;
// its exit status, or -1 when it had to be killed or did not exit normally.
int waitChild(pid_t pid, double seconds);

}  // namespace loadgen
