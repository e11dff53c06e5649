/*
 * Checks the parts a call is built from, directly and without a handler: client equality, a
 * session's state and the lines it prints, random IDs, and console lines from two threads. Printed
 * text counts as a result here, so the session tests run each step under a capture of standard
 * output and compare the whole string, where "" means silence. Googletest allows one such capture
 * at a time, so captures must not nest. The ID tests compare against the C library's own sequence
 * and therefore depend on seeding before drawing.
 */
#include "HandlerFixture.h"

#include "korvalin/utils/Console.h"
#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using KORVALIN::UTILS::IDGen;
using KORVALIN::VOIP::SIP::Session;
using KORVALIN::VOIP::SIP::SipClient;
using korvalin_test::addressOf;
using korvalin_test::Peer;
using korvalin_test::phone;

std::shared_ptr<SipClient> client(const std::string& number, uint16_t port) {
    return std::make_shared<SipClient>(number, addressOf(phone(port)));
}

// What f writes to standard output.
template <typename F>
std::string consoleOf(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(SipClientTest, ClientsAreEqualByNumberOnly) {
    struct Row {
        const char* name;
        SipClient a;
        SipClient b;
        bool equal;
    };
    // Each row varies one thing. "100" against "1000" would come out equal if only the shorter
    // length were compared.
    const std::vector<Row> rows = {
        {"same number, other address", {"100", addressOf(phone(5070))}, {"100", addressOf(Peer{"127.0.0.2", 5090})}, true},
        {"same address, other number", {"100", addressOf(phone(5070))}, {"200", addressOf(phone(5070))}, false},
        {"number that is a prefix", {"100", addressOf(phone(5070))}, {"1000", addressOf(phone(5070))}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.equal, row.a == row.b) << row.name;
        // Swapping the operands checks that equality is symmetric.
        EXPECT_EQ(row.equal, row.b == row.a) << row.name;
    }
}

TEST(SessionTest, NewSessionIsInvitedWithoutDestinationAndWritesNothing) {
    const auto caller = client("100", 5070);
    // Declared outside the lambda so that construction happens under the capture while the session
    // outlives it for the checks below.
    std::unique_ptr<Session> session;
    const std::string console = consoleOf([&] {
        session = std::make_unique<Session>("Call-ID: abc@127.0.0.1", caller, 49170);
    });
    EXPECT_EQ("", console);
    EXPECT_EQ(Session::State::Invited, session->getState());
    EXPECT_EQ("Call-ID: abc@127.0.0.1", session->getCallID());
    // Compares the shared pointers, so the session must hand back this very object, not an equal
    // client.
    EXPECT_EQ(caller, session->getSrc());
    EXPECT_EQ(nullptr, session->getDest());
}

TEST(SessionTest, EachChangeOfStateWritesOneLineAndRepeatsWriteNothing) {
    Session session("Call-ID: abc@127.0.0.1", client("100", 5070), 49170);
    // Set before the steps because the Connected step prints both numbers.
    session.setDest(client("200", 5080), 3456);
    struct Step {
        Session::State state;
        const char* console;
    };
    // All rows run on one session, so a row's text depends on the state the row before left. The
    // first is silent because a new session is already Invited; Ringing back to Trying prints
    // again, so a step backwards counts as a change.
    const std::vector<Step> steps = {
        {Session::State::Invited, ""},
        {Session::State::Trying, "New Session state: 1\n"},
        {Session::State::Trying, ""},
        {Session::State::Ringing, "New Session state: 2\n"},
        {Session::State::Ringing, ""},
        {Session::State::Trying, "New Session state: 1\n"},
        {Session::State::Invited, "New Session state: 0\n"},
        {Session::State::Connected, "New Session state: 3\nSession Created between 100 and 200\n"},
        {Session::State::Connected, ""},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].console, consoleOf([&] { session.setState(steps[i].state); }))
            << "step " << i << ": state " << static_cast<int>(steps[i].state);
        EXPECT_EQ(steps[i].state, session.getState()) << "step " << i;
    }
}

TEST(SessionTest, SetDestReplacesTheDestinationSilently) {
    Session session("Call-ID: abc@127.0.0.1", client("100", 5070), 49170);
    const auto first = client("200", 5080);
    const auto second = client("300", 5090);
    EXPECT_EQ("", consoleOf([&] {
        session.setDest(first, 3456);
        session.setDest(second, 4000);
    }));
    EXPECT_EQ(second, session.getDest());
    EXPECT_EQ(Session::State::Invited, session.getState());
    // Naming 300 and not 200 shows that the line is built from the destination held at connect
    // time.
    EXPECT_EQ("New Session state: 3\nSession Created between 100 and 300\n",
              consoleOf([&] { session.setState(Session::State::Connected); }));
}

TEST(IDGenTest, IdsHaveTheAskedLengthAndUseTheWholeAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = IDGen::GenerateID(9);
        ASSERT_EQ(9u, id.size()) << id;
        for (const char c : id) {
            ASSERT_NE(nullptr, std::strchr(IDGen::alphanum, c)) << "'" << c << "' in " << id;
            // strchr also finds the terminating null, so the check above would let a '\0' through.
            ASSERT_NE('\0', c) << id;
            seen.insert(c);
        }
    }
    // 18000 draws leave none of the 62 characters out unless the draw is
    // reduced to a smaller range.
    EXPECT_EQ(62u, seen.size());
}

TEST(IDGenTest, NoLengthGivesAnEmptyId) {
    for (const int len : {0, -1, -100}) {
        EXPECT_EQ("", IDGen::GenerateID(len)) << "len " << len;
    }
}

// The characters that rand() gives from seed on: each value modulo 62.
std::string randIdFrom(unsigned seed, int len) {
    std::srand(seed);
    std::string id;
    for (int i = 0; i < len; ++i) {
        id += IDGen::alphanum[std::rand() % 62];
    }
    return id;
}

TEST(IDGenTest, FollowsTheCLibrarySequence) {
    for (const unsigned seed : {1u, 12345u, 4000000000u}) {
        IDGen::seed(seed);
        // The two arguments may be evaluated in either order, so this holds reliably only if IDGen
        // keeps its state apart from rand's. The seed 4000000000 also covers values above the
        // largest 32-bit signed int.
        EXPECT_EQ(randIdFrom(seed, 90), IDGen::GenerateID(90)) << "seed " << seed;
    }
    // A thread that never seeds draws what rand draws when never seeded (as
    // from seed 1), also after another thread seeded its own.
    IDGen::seed(777);
    std::string fresh;
    // The join must come before fresh is read, or the two threads would race on it.
    std::thread([&fresh] { fresh = IDGen::GenerateID(90); }).join();
    EXPECT_EQ(randIdFrom(1, 90), fresh);
}

}  // namespace

// The receiver thread logs while the main thread writes its start and stop
// lines, without a common lock: lines may follow each other in any order,
// but a line is never cut by another thread's text.
TEST(ConsoleLines, LinesOfTwoThreadsNeverMixWithinALine) {
    constexpr int LINES = 20000;
    testing::internal::CaptureStdout();
    std::thread logger([] {
        for (int i = 0; i < LINES; ++i) {
            // The pieces are joined without a separator, hence "New Client: 100200" below.
            KORVALIN::UTILS::writeLine({"New Client: ", "100", "200"});
        }
    });
    for (int i = 0; i < LINES; ++i) {
        KORVALIN::UTILS::writeLine({"Shutting down ...\nDone!"});
    }
    // Both writers must be done before the capture ends, or late lines would miss it.
    logger.join();
    const std::string out = testing::internal::GetCapturedStdout();

    std::istringstream in(out);
    std::string line;
    int clients = 0;
    int stops = 0;
    while (std::getline(in, line)) {
        if (line == "New Client: 100200") {
            ++clients;
        } else if (line == "Shutting down ...") {
            // Both lines come from a single writeLine call, so nothing may stand between them
            // either.
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_EQ("Done!", line) << "after stop line " << stops;
            ++stops;
        } else {
            FAIL() << "a mixed line: '" << line << "'";
        }
    }
    // The counts catch lost lines, which the loop alone would not notice: empty output would pass
    // it.
    EXPECT_EQ(LINES, clients);
    EXPECT_EQ(LINES, stops);
}
