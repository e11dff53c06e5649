#pragma once

// Console lines. The receiver thread's log lines and the main thread's start
// and stop lines share standard output without a lock; each line goes out as
// one write of its text and its line end, then is flushed, so that lines of
// the two threads may follow each other in any order but never mix within a
// line.

#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

namespace KORVALIN::UTILS {

// Writes the pieces one after the other, then a line end, and flushes.
inline void writeLine(std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (const std::string_view piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

}  // namespace KORVALIN::UTILS
