#pragma once

// Console lines. The receiver thread's log lines and the main thread's start
// and stop lines share standard output without a lock. A line of the main
// thread goes out at once, as one write of its text and its line end. The
// receiver thread handles datagrams in batches and holds a ConsoleBatch
// meanwhile: its lines gather in the batch's buffer and go out together, in
// one write, when the endpoint flushes the batch. Lines of the two threads may
// follow each other in any order but never mix within a line.

#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

namespace KORVALIN::UTILS {

// Gathers the lines written on the thread that made it, until flush(). One per
// thread at a time; the thread's lines go out at once again when it ends.
class ConsoleBatch {
public:
    ConsoleBatch() : _outer(current()) { current() = this; }
    // Writes what is left.
    ~ConsoleBatch() {
        flush();
        current() = _outer;
    }

    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;

    // Writes the lines gathered since the last flush to standard output in
    // one write, and keeps the buffer's room for the next batch. Nothing when
    // there is no line.
    void flush() {
        if (_lines.empty()) {
            return;
        }
        // Whatever this thread wrote through the stream before goes first.
        std::cout.flush();
        const char* at = _lines.data();
        size_t left = _lines.size();
        // A pipe takes the whole at once; the loop is for a full one or a
        // signal.
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, at, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            at += n;
            left -= static_cast<size_t>(n);
        }
        _lines.clear();
    }

    // The batch of the calling thread; nullptr when it has none.
    static ConsoleBatch*& current() {
        thread_local ConsoleBatch* batch = nullptr;
        return batch;
    }

    std::string& lines() { return _lines; }

private:
    ConsoleBatch* _outer;
    std::string _lines;
};

// Writes the pieces one after the other, then a line end: into the calling
// thread's batch when it has one, else to standard output at once, flushed.
inline void writeLine(std::initializer_list<std::string_view> pieces) {
    if (ConsoleBatch* batch = ConsoleBatch::current()) {
        std::string& lines = batch->lines();
        for (const std::string_view piece : pieces) {
            lines.append(piece);
        }
        lines.push_back('\n');
        return;
    }
    std::string line;
    for (const std::string_view piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

}  // namespace KORVALIN::UTILS
