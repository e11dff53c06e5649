// The command line and the life of the process: help text, option errors,
// the start and shutdown lines, and a port that is already taken.

#include "ServerFixture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

// Runs the binary with standard input left open. A server that had started
// would wait there for a key, so a prompt end proves that none was started.
ServerProcess::Exit runWithOpenStdin(const std::vector<std::string>& args) {
    ServerProcess process(KORVALIN_BINARY, args);
    return process.wait(EXIT_TIMEOUT);
}

TEST(CommandLine, HelpListsTheOptionsAndEndsWithStatusZero) {
    const auto exit = runWithOpenStdin({"-h"});
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ("", exit.err);
    EXPECT_EQ(0u, exit.out.rfind("Server for handling VoIP calls based on sip.\n", 0)) << exit.out;
    for (const char* part : {"KorvalinVoIP [OPTION...]", "-h, --help", "Print usage", "-i, --ip",
                             "Sip server ip", "-p, --port", "(default: 5060)"}) {
        EXPECT_NE(std::string::npos, exit.out.find(part)) << part << " missing from:\n" << exit.out;
    }
    EXPECT_EQ(std::string::npos, exit.out.find(STARTED_LINE));
}

TEST(CommandLine, HelpAndOptionErrorsPrintOnlyTheHelpTextAndStartNoServer) {
    const auto reference = runWithOpenStdin({"-h"});
    ASSERT_EQ(0, reference.status);
    ASSERT_FALSE(reference.out.empty());

    const std::string port = std::to_string(pickFreeUdpPort());
    const struct {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"long help", {"--help"}},
        {"help with a full server command line", {"-i", "127.0.0.1", "-p", port, "-h"}},
        {"help before the other options", {"--help", "--ip=127.0.0.1", "--port=" + port}},
        {"no arguments", {}},
        {"unknown option", {"--bogus"}},
        {"unknown option next to valid ones", {"-i", "127.0.0.1", "-p", port, "--bogus"}},
        {"port that is not a number", {"-i", "127.0.0.1", "-p", "abc"}},
        {"port without its value", {"-i", "127.0.0.1", "-p"}},
        {"no ip", {"-p", port}},
        {"port 0", {"-i", "127.0.0.1", "-p", "0"}},
        {"port 70000", {"-i", "127.0.0.1", "-p", "70000"}},
        {"negative port", {"-i", "127.0.0.1", "-p", "-5"}},
        {"ip that is no IPv4 address", {"-i", "not-an-ip", "-p", port}},
    };
    for (const auto& row : rows) {
        const auto exit = runWithOpenStdin(row.args);
        EXPECT_FALSE(exit.overran) << row.name;
        EXPECT_EQ(0, exit.status) << row.name;
        EXPECT_EQ(reference.out, exit.out) << row.name;
        EXPECT_EQ("", exit.err) << row.name;
    }
}

TEST(CommandLine, EndOfInputStopsTheServerRightAfterItStarted) {
    ServerProcess::Exit exit;
    startOnFreePort([&exit](uint16_t port) {
        ServerProcess process(KORVALIN_BINARY, shortOptions(port));
        process.closeStdin();
        exit = process.wait(EXIT_TIMEOUT);
        return isBindFailure(exit) ? StartTry::PortTaken : StartTry::Started;
    });
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ((std::vector<std::string>{STARTED_LINE, PRESS_KEY_LINE, "", SHUTTING_DOWN_LINE, DONE_LINE}),
              exit.lines());
    EXPECT_EQ("", exit.err);
}

TEST(CommandLine, PortAlreadyInUseFailsWithBindFailed) {
    // Hold the port for the whole run.
    uint16_t port = 0;
    const int holder = bindUdpSocket(port);
    ASSERT_GE(holder, 0);

    const auto exit = runWithOpenStdin(shortOptions(port));
    ::close(holder);
    EXPECT_FALSE(exit.overran);
    EXPECT_EQ(1, exit.status);
    EXPECT_EQ("bind failed\n", exit.err);
    EXPECT_EQ("", exit.out);
}

// The long option names with "=" select address and port just as -i and -p.
class LongOptionsTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs(uint16_t port) const override {
        return {"--ip=127.0.0.1", "--port=" + std::to_string(port)};
    }
};

TEST_F(LongOptionsTest, ServerListensOnTheGivenPort) {
    Phone phone;
    registerPhone(phone, "100");
}

}  // namespace
}  // namespace korvalin_e2e
