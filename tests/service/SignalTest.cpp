// The process lifetime beyond the console: SIGTERM and SIGINT stop the server
// with its shutdown lines and status 0, idle and while phones flood it; with
// --service it never reads its standard input and runs until a signal; the
// key and the end of input still stop it without that option.

#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace korvalin_test;
using namespace std::chrono_literals;

namespace {

// Generous: the children run under the sanitizers on a loaded machine.
constexpr auto START_TIMEOUT = 20s;
constexpr auto EXIT_TIMEOUT = 20s;
constexpr auto RECEIVE_TIMEOUT = 5s;

const std::string STOPPED = "Shutting down ...\nDone!\n";

struct Mode {
    const char* name;
    bool service;
};
const Mode CONSOLE{"console", false};
const Mode SERVICE{"service", true};

// Starts the server on 127.0.0.1 and a free port and reads its start lines;
// with `service`, the --service option and only the first start line.
std::unique_ptr<ServerProcess> launch(bool service, uint16_t& port) {
    const ServerArgs args = [service](uint16_t p) {
        std::vector<std::string> a = shortOptions(p);
        if (service) {
            a.emplace_back("--service");
        }
        return a;
    };
    LaunchedServer launched = launchServer(
        KORVALIN_BINARY, args, service ? std::vector<std::string>{STARTED_LINE} : CONSOLE_START_LINES,
        START_TIMEOUT);
    EXPECT_NE(nullptr, launched.process) << launched.error;
    port = launched.port;
    return std::move(launched.process);
}

// Writes `text` to the server's standard input while the harness still holds
// its own end open: /proc/<pid>/fd/0 opens the same pipe.
bool typeAtConsole(const ServerProcess& server, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(server.pid()) + "/fd/0";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A REGISTER from a fresh phone is answered with 200 OK and logged.
void expectRegisterAnswered(ServerProcess& server, uint16_t port, const std::string& number) {
    const Phone phone;
    phone.send(port, registerRequest(number, phone.port()));
    const auto reply = phone.receive(RECEIVE_TIMEOUT);
    ASSERT_TRUE(reply.has_value()) << "no reply to the REGISTER of " << number;
    EXPECT_EQ(0u, reply->text.rfind("SIP/2.0 200 OK\r\n", 0)) << reply->text;
    EXPECT_EQ(port, reply->sourcePort());
    EXPECT_TRUE(server.waitForOut("New Client: " + number + "\n", RECEIVE_TIMEOUT));
}

void expectCleanStderr(const std::string& err) {
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

TEST(Signals, EachStopSignalEndsAnIdleServerAsTheKeyDoes) {
    for (const Mode& mode : {CONSOLE, SERVICE}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + ::strsignal(signal));
            uint16_t port = 0;
            auto server = launch(mode.service, port);
            ASSERT_NE(nullptr, server);
            // A console server keeps its standard input open: only the signal
            // can end its wait.
            ASSERT_EQ(0, ::kill(server->pid(), signal));
            const auto exit = server->wait(EXIT_TIMEOUT);
            EXPECT_FALSE(exit.overran);
            EXPECT_EQ(0, exit.status);
            EXPECT_EQ(STOPPED, exit.out);
            EXPECT_EQ("", exit.err);
        }
    }
}

TEST(Signals, EachStopSignalEndsAServerWhilePhonesFloodIt) {
    constexpr int FLOODERS = 2;
    constexpr long MAX_DATAGRAMS = 1000000;
    constexpr int NUMBERS = 500;
    for (const Mode& mode : {CONSOLE, SERVICE}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + ::strsignal(signal));
            uint16_t port = 0;
            auto server = launch(mode.service, port);
            ASSERT_NE(nullptr, server);

            std::atomic<bool> flooding{true};
            std::vector<std::thread> flooders;
            for (int f = 0; f < FLOODERS; ++f) {
                flooders.emplace_back([f, port, &flooding] {
                    const Phone phone;
                    const auto deadline = std::chrono::steady_clock::now() + 20s;
                    for (long i = 0; i < MAX_DATAGRAMS && flooding && std::chrono::steady_clock::now() < deadline;
                         ++i) {
                        const std::string number = std::to_string(1000 + f * NUMBERS + i % NUMBERS);
                        if (i % 3 == 2) {
                            phone.send(port, subscribeRequest(number, phone.port(), "sub" + std::to_string(i)));
                        } else {
                            phone.send(port, registerRequest(number, phone.port()));
                        }
                    }
                });
            }
            // Signal only once the flood is being handled.
            EXPECT_TRUE(server->waitForOut("New Client: ", 20s, 200));
            ASSERT_EQ(0, ::kill(server->pid(), signal));
            const auto exit = server->wait(EXIT_TIMEOUT);
            flooding = false;
            for (std::thread& t : flooders) {
                t.join();
            }

            EXPECT_FALSE(exit.overran);
            EXPECT_EQ(0, exit.status);
            expectCleanStderr(exit.err);
            // Reception ends before the shutdown lines are written: the
            // datagram being handled then is handled to its end, and its line
            // comes before them. Nothing follows them.
            ASSERT_GE(exit.out.size(), STOPPED.size() + 1);
            EXPECT_EQ("\n" + STOPPED, exit.out.substr(exit.out.size() - STOPPED.size() - 1))
                << exit.out.substr(exit.out.size() > 400 ? exit.out.size() - 400 : 0);
        }
    }
}

TEST(ServiceMode, IgnoresItsStandardInputAndAnswersUntilASignal) {
    const struct {
        const char* name;
        bool closeInput;
        std::string typed;
    } rows[] = {
        {"standard input at its end", true, ""},
        {"a line typed, then the end of input", true, "q\n"},
        {"a line typed, input left open", false, "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t port = 0;
        auto server = launch(true, port);
        ASSERT_NE(nullptr, server);
        if (!row.typed.empty()) {
            ASSERT_TRUE(typeAtConsole(*server, row.typed));
        }
        if (row.closeInput) {
            server->closeStdin();
        }
        // A console server stops at once here; a service carries on.
        std::this_thread::sleep_for(300ms);
        expectRegisterAnswered(*server, port, "100");
        expectRegisterAnswered(*server, port, "200");
        ASSERT_EQ(0, ::kill(server->pid(), SIGTERM));
        const auto exit = server->wait(EXIT_TIMEOUT);
        EXPECT_FALSE(exit.overran);
        EXPECT_EQ(0, exit.status);
        EXPECT_EQ("New Client: 100\nNew Client: 200\n" + STOPPED, exit.out);
        EXPECT_EQ("", exit.err);
    }
}

TEST(ServiceMode, HelpListsTheOption) {
    ServerProcess help(KORVALIN_BINARY, {"--help"});
    const auto exit = help.wait(EXIT_TIMEOUT);
    EXPECT_EQ(0, exit.status);
    // The help column's width follows the longest option, and a text longer
    // than the line goes on in that column on the next lines: only the words
    // are fixed, from the names to the next option.
    const std::string names = "\n  -s, --service ";
    const size_t at = exit.out.find(names);
    ASSERT_NE(std::string::npos, at) << exit.out;
    const size_t end = exit.out.find("\n  -", at + names.size());
    std::string words;
    for (size_t i = at + names.size(); i < std::min(end, exit.out.size()); ++i) {
        const char c = exit.out[i] == '\n' ? ' ' : exit.out[i];
        if (c != ' ' || (!words.empty() && words.back() != ' ')) {
            words += c;
        }
    }
    while (!words.empty() && words.back() == ' ') {
        words.pop_back();
    }
    EXPECT_EQ("run without a console; stop on SIGTERM or SIGINT", words)
        << exit.out;
}

TEST(ConsoleMode, TheKeyStillStopsTheServer) {
    uint16_t port = 0;
    auto server = launch(false, port);
    ASSERT_NE(nullptr, server);
    expectRegisterAnswered(*server, port, "100");
    ASSERT_TRUE(typeAtConsole(*server, "\n"));
    // Standard input stays open: the key alone ends the wait.
    const auto exit = server->wait(EXIT_TIMEOUT);
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ("New Client: 100\n" + STOPPED, exit.out);
    EXPECT_EQ("", exit.err);
}

}  // namespace
