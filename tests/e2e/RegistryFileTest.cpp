// The registry kept in a file (--registry): registrations made before a stop
// or a kill -9 are there after the restart, at their addresses; those signed
// out or lapsed are not; no REGISTER whose 200 OK arrived is lost to a kill
// -9; every device of a number comes back and is listed; a file of an
// earlier version is upgraded at the start with every registration and
// password kept; and a file that is not ours stops the start with one line,
// status 1 and the file as it was.

#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvalin_e2e {
namespace {

using namespace korvalin_test;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds TIMEOUT{20000};

// A folder of its own under the system's temporary folder, removed with
// everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/korvalin-registry-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        _path = pattern;
        // Readable by the unprivileged user of the read-only rows.
        ::chmod(_path.c_str(), 0755);
    }
    ~TempFolder() { std::system(("rm -rf '" + _path + "'").c_str()); }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The rows of query on the SQLite file at path, their columns joined with '|'.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)) << path;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr)) << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Runs sql on the SQLite file at path (made when missing).
void sqlite(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db)) << path;
    char* error = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(SQLITE_OK, status) << sql << ": " << message;
}

std::vector<std::string> registryArgs(const std::string& file, uint16_t port) {
    return {"-i", "127.0.0.1", "-p", std::to_string(port), "-r", file};
}

class RegistryFileTest : public ::testing::Test {
protected:
    // Starts the server with the registry file; it must restore `restored`
    // (and say so much of its passwords, when it has any, and routing, the
    // line of its groups and forwards, when it has any).
    void start(int restored, int passwords = 0, const std::string& routing = "") {
        std::vector<std::string> startLines = {"Registrations restored: " + std::to_string(restored),
                                               STARTED_LINE, PRESS_KEY_LINE, ""};
        if (!routing.empty()) {
            startLines.insert(startLines.begin() + 1, routing);
        }
        if (passwords > 0) {
            startLines.insert(startLines.begin() + 1, "Authentication: on (" + std::to_string(passwords) +
                                                          (passwords == 1 ? " number" : " numbers") +
                                                          " with a password)");
        }
        LaunchedServer launched = launchServer(
            KORVALIN_BINARY, [this](uint16_t port) { return registryArgs(file(), port); }, startLines, TIMEOUT);
        ASSERT_NE(nullptr, launched.process) << launched.error;
        server = std::move(launched.process);
        port = launched.port;
    }

    // A clean stop (end of input), or kill -9 of the server by its PID.
    void stop(bool kill) {
        if (kill) {
            ASSERT_EQ(0, ::kill(server->pid(), SIGKILL));
            const auto exit = server->wait(TIMEOUT);
            EXPECT_EQ(128 + SIGKILL, exit.status);
        } else {
            const auto exit = server->stop(TIMEOUT);
            EXPECT_EQ(0, exit.status);
            EXPECT_EQ("", exit.err);
        }
        server.reset();
    }

    std::string file() const { return folder.path() + "/registry.db"; }

    // KorvalinVoIP -r file <args>, with input as its standard input (not a
    // terminal).
    ServerProcess::Exit run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> shell = {"-c", "printf '%s' \"$0\" | \"$@\"", input, KORVALIN_BINARY, "-r", file()};
        shell.insert(shell.end(), args.begin(), args.end());
        ServerProcess process("/bin/sh", shell);
        return process.wait(TIMEOUT);
    }

    // What a list command writes on the file.
    std::string list(const char* command) {
        const auto exit = run({command});
        EXPECT_EQ(0, exit.status) << command << ": " << exit.err;
        EXPECT_EQ("", exit.err) << command;
        return exit.out;
    }

    // What --list-users writes on the file.
    std::string listUsers() {
        ServerProcess command(KORVALIN_BINARY, {"-r", file(), "--list-users"});
        const auto exit = command.wait(TIMEOUT);
        EXPECT_EQ(0, exit.status) << exit.err;
        EXPECT_EQ("", exit.err);
        return exit.out;
    }

    // Sends a REGISTER of number from phone with the contact parameters and
    // returns the reply's start line.
    std::string registerFrom(const Phone& phone, const std::string& number, const std::string& params = "") {
        phone.send(port, registerRequest(number, phone.port(), params));
        const auto reply = phone.receive(5s);
        EXPECT_TRUE(reply.has_value()) << "no reply to the REGISTER of " << number;
        return reply ? lineStarting(reply->text, "SIP/2.0") : "";
    }

    // Where an INVITE to number goes: the port of the phone it reached, or 0
    // when the server answered 404 to the caller.
    uint16_t inviteGoesTo(const Phone& caller, const std::string& number, const std::vector<const Phone*>& phones) {
        const Call c{"restart-" + number + "-" + std::to_string(++calls), "900", number, caller.port(), 0};
        caller.send(port, invite(c, sdpBody("900", 40000)));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const Phone* phone : phones) {
                const auto got = phone->receive(20ms);
                if (!got) {
                    continue;
                }
                if (startsWith(got->text, "SIP/2.0 404 Not Found\r\n") && phone == &caller) {
                    return 0;
                }
                EXPECT_TRUE(startsWith(got->text, "INVITE ")) << got->text;
                return phone->port();
            }
        }
        ADD_FAILURE() << "the INVITE to " << number << " was neither relayed nor answered";
        return 1;
    }

    int calls = 0;

    TempFolder folder;
    std::unique_ptr<ServerProcess> server;
    uint16_t port = 0;
};

TEST_F(RegistryFileTest, RegistrationsOutliveACleanStopAndAKill) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9" : "clean stop");
        std::remove(file().c_str());
        Phone first, second, leaving, brief, caller;
        start(0);
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(first, "100"));
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(second, "200", ";expires=60"));
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(leaving, "300"));
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(leaving, "300", ";expires=0"));
        // 400 lapses while the server runs (and is out of the file then).
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(brief, "400", ";expires=1"));
        ASSERT_TRUE(server->waitForOut("Registration expired: 400", TIMEOUT));
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(caller, "900"));
        // A move is in the file at once; a refresh (of 200, to two hours)
        // within the second after it.
        Phone moved;
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(moved, "100"));
        ASSERT_TRUE(server->waitForOut("Client moved: 100", TIMEOUT));
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(second, "200", ";expires=7200"));
        // 500 lapses while the server is down.
        EXPECT_EQ("SIP/2.0 200 OK", registerFrom(brief, "500", ";expires=2"));
        std::this_thread::sleep_for(1500ms);
        stop(kill);
        std::this_thread::sleep_for(2000ms);

        // 100 (moved), 200 and 900.
        start(3);
        const std::vector<const Phone*> phones = {&caller, &first, &second, &leaving, &brief, &moved};
        EXPECT_EQ(moved.port(), inviteGoesTo(caller, "100", phones));
        EXPECT_EQ(second.port(), inviteGoesTo(caller, "200", phones));
        EXPECT_EQ(0, inviteGoesTo(caller, "300", phones));
        EXPECT_EQ(0, inviteGoesTo(caller, "400", phones));
        EXPECT_EQ(0, inviteGoesTo(caller, "500", phones));

        // What an administrator lists (the README's command).
        FILE* listing = ::popen(("sqlite3 '" + file() +
                                 "' \"SELECT number, address, port, datetime(expires, 'unixepoch') "
                                 "FROM registration ORDER BY number;\"").c_str(), "r");
        ASSERT_NE(nullptr, listing);
        std::string listed;
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), listing) != nullptr) {
            listed += buffer;
        }
        EXPECT_EQ(0, ::pclose(listing));
        EXPECT_NE(std::string::npos, listed.find("100|127.0.0.1|" + std::to_string(moved.port()) + "|")) << listed;
        EXPECT_NE(std::string::npos, listed.find("200|127.0.0.1|" + std::to_string(second.port()) + "|")) << listed;
        // 200's end is the refresh's, two hours on, not the first minute's.
        const size_t at200 = listed.find("200|");
        ASSERT_NE(std::string::npos, at200) << listed;
        const std::string end200 = listed.substr(listed.find('|', listed.find('|', at200 + 4) + 1) + 1, 19);
        const std::time_t inAnHour = std::time(nullptr) + 3600;
        char hour[20];
        std::strftime(hour, sizeof(hour), "%Y-%m-%d %H:%M:%S", std::gmtime(&inAnHour));
        EXPECT_GT(end200, std::string(hour)) << listed;
        EXPECT_NE(std::string::npos, listed.find("900|127.0.0.1|" + std::to_string(caller.port()) + "|")) << listed;
        EXPECT_EQ(std::string::npos, listed.find("300|")) << listed;
        EXPECT_EQ(std::string::npos, listed.find("400|")) << listed;
        EXPECT_EQ(std::string::npos, listed.find("500|")) << listed;
        stop(false);
    }
}

TEST_F(RegistryFileTest, EveryAcknowledgedRegistrationSurvivesAKillDuringAFlood) {
    start(0);
    Phone flooder;
    constexpr int WINDOW = 16;
    constexpr int KILL_AFTER = 400;
    std::set<std::string> acknowledged;
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (static_cast<int>(acknowledged.size()) < KILL_AFTER && std::chrono::steady_clock::now() < deadline) {
        while (sent - static_cast<int>(acknowledged.size()) < WINDOW) {
            flooder.send(port, registerRequest(std::to_string(10000 + sent), flooder.port()));
            ++sent;
        }
        if (const auto reply = flooder.receive(2s)) {
            ASSERT_TRUE(startsWith(reply->text, "SIP/2.0 200 OK\r\n")) << reply->text;
            const std::string from = lineStarting(reply->text, "From: <sip:");
            acknowledged.insert(from.substr(11, from.find('@') - 11));
        } else {
            sent = static_cast<int>(acknowledged.size());  // lost: send more
        }
    }
    // REGISTERs still in flight when the server dies.
    ASSERT_EQ(0, ::kill(server->pid(), SIGKILL));
    server->wait(TIMEOUT);
    server.reset();
    ASSERT_GE(acknowledged.size(), static_cast<size_t>(KILL_AFTER));

    // Restored: at least every acknowledged number (some in flight may have
    // been written without their 200 OK leaving).
    const int fileRows = [this] {
        sqlite3* db = nullptr;
        sqlite3_open(file().c_str(), &db);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM registration;", -1, &count, nullptr);
        sqlite3_step(count);
        const int rows = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    }();
    EXPECT_GE(fileRows, static_cast<int>(acknowledged.size()));
    start(fileRows);
    for (const std::string& number : acknowledged) {
        flooder.send(port, subscribeRequest(number, flooder.port(), "after-" + number));
        const auto reply = flooder.receive(5s);
        ASSERT_TRUE(reply.has_value()) << number;
        EXPECT_TRUE(startsWith(reply->text, "SIP/2.0 200 OK\r\n")) << number << " is not registered";
    }
    stop(false);
}

// The files and folders that must not be used: each stops the start with one
// line on standard error that names the file and the reason, status 1, and
// the file exactly as it was (no journal or WAL file beside it either).
TEST_F(RegistryFileTest, BadFilesStopTheStartAndAreLeftAsTheyWere) {
    struct Row {
        const char* name;
        std::string path;
        std::string reason;
        // Makes the file (or not).
        std::function<void(const std::string&)> make;
        bool asNobody;  // run the server as an unprivileged user
    };
    const std::string dir = folder.path();
    const std::vector<Row> rows = {
        {"a text file", dir + "/notes.txt", "is not an SQLite database",
         [](const std::string& p) { std::ofstream(p) << "number,address\n100,127.0.0.1\n"; }, false},
        {"another program's database", dir + "/other.db",
         "is another program's SQLite database, not a registry of KorvalinVoIP",
         [](const std::string& p) { sqlite(p, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('x');"); },
         false},
        {"a newer schema", dir + "/newer.db", "has schema version 5, newer than this program's (4)",
         [](const std::string& p) {
             sqlite(p, "CREATE TABLE registration (number TEXT PRIMARY KEY); PRAGMA application_id = 1263948359;"
                       " PRAGMA user_version = 5;");
         },
         false},
        {"a folder that does not exist", dir + "/missing/registry.db", "the folder " + dir + "/missing does not exist",
         [](const std::string&) {}, false},
        {"a folder in place of the file", dir + "/adir", "is a folder, not a file",
         [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
        {"a read-only file", dir + "/readonly.db", "cannot be written",
         [](const std::string& p) {
             sqlite(p, "CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL,"
                       " port INTEGER NOT NULL, instance TEXT, expires INTEGER NOT NULL, server_address TEXT) WITHOUT ROWID;"
                       " PRAGMA application_id = 1263948359; PRAGMA user_version = 1;");
             ::chmod(p.c_str(), 0444);
         },
         true},
        {"an unreadable file", dir + "/unreadable.db", "cannot be read",
         [](const std::string& p) {
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0);
         },
         true},
    };
    for (const Row& row : rows) {
        row.make(row.path);
        const std::string before = readFile(row.path);
        std::vector<std::string> args = {"-i", "127.0.0.1", "-p", "5060", "-r", row.path};
        std::string binary = KORVALIN_BINARY;
        if (row.asNobody && ::geteuid() == 0) {
            // Root reads and writes whatever its mode: the server runs as
            // nobody, as the packaged service runs unprivileged.
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", binary});
            binary = "/usr/bin/setpriv";
        }
        ServerProcess process(binary, args);
        const auto exit = process.stop(TIMEOUT);
        EXPECT_EQ(1, exit.status) << row.name;
        EXPECT_EQ("", exit.out) << row.name;
        const std::string prefix = "registry " + row.path + ": ";
        EXPECT_EQ(0u, exit.err.rfind(prefix, 0)) << row.name << ": " << exit.err;
        EXPECT_NE(std::string::npos, exit.err.find(row.reason)) << row.name << ": " << exit.err;
        EXPECT_EQ(1, std::count(exit.err.begin(), exit.err.end(), '\n')) << row.name << ": " << exit.err;
        EXPECT_EQ(before, readFile(row.path)) << row.name;
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(exists(row.path + suffix)) << row.name << ": " << suffix;
        }
    }
}

// The registrar makes one device per number today; the file holds several
// (as the server writes them for a number with a desk phone and a soft
// phone), and all of them come back, are kept and are listed, one line each.
TEST_F(RegistryFileTest, EveryDeviceOfANumberOutlivesARestartAndIsListed) {
    Phone desk, soft, other;
    start(0);
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(desk, "100"));
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(other, "200"));
    stop(false);
    const std::string later = std::to_string(std::time(nullptr) + 3600);
    sqlite(file(), "INSERT INTO registration (number, address, port, instance, expires) VALUES ('100', '127.0.0.1', " +
                       std::to_string(soft.port()) + ", '<urn:uuid:soft>', " + later + ");"
                   "INSERT INTO account VALUES ('100', '0123456789abcdef0123456789abcdef');"
                   "INSERT INTO account VALUES ('200', 'fedcba9876543210fedcba9876543210');");
    // A number's devices by address and port.
    const auto line = [](const Phone& phone, const std::string& number) {
        return number + " registered from 127.0.0.1:" + std::to_string(phone.port()) + "\n";
    };
    const std::string listed = desk.port() < soft.port() ? line(desk, "100") + line(soft, "100") + line(other, "200")
                                                         : line(soft, "100") + line(desk, "100") + line(other, "200");
    EXPECT_EQ(listed, listUsers());
    const std::vector<std::string> rows =
        query(file(), "SELECT number, port, instance FROM registration ORDER BY number, port;");
    ASSERT_EQ(3u, rows.size());

    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9" : "clean stop");
        start(3, 2);
        stop(kill);
        EXPECT_EQ(rows, query(file(), "SELECT number, port, instance FROM registration ORDER BY number, port;"));
        EXPECT_EQ(listed, listUsers());
    }
}

// Files as the earlier releases wrote them: version 1 (registrations, one per
// number) and version 2 (and passwords). The server's start upgrades them in
// place to version 4: every registration restored and kept, every password
// kept, and the phones reached where they were.
TEST_F(RegistryFileTest, FilesOfEarlierVersionsAreUpgradedAtTheStart) {
    const std::string registrations =
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
        " instance TEXT, expires INTEGER NOT NULL, server_address TEXT) WITHOUT ROWID;"
        "PRAGMA application_id = 1263948359;";
    const std::string accounts =
        "CREATE TABLE account (number TEXT PRIMARY KEY NOT NULL, ha1 TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE setting (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
        "INSERT INTO setting VALUES ('realm', 'KorvalinVoIP');"
        "INSERT INTO account VALUES ('100', '0123456789abcdef0123456789abcdef');"
        "INSERT INTO account VALUES ('200', 'fedcba9876543210fedcba9876543210');";
    const struct {
        const char* name;
        std::string schema;
        int passwords;
    } cases[] = {
        {"version 1", registrations + "PRAGMA user_version = 1;", 0},
        {"version 2", registrations + accounts + "PRAGMA user_version = 2;", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((file() + suffix).c_str());
        }
        Phone first, second, caller;
        const std::string later = std::to_string(std::time(nullptr) + 3600);
        sqlite(file(), c.schema + "INSERT INTO registration VALUES ('100', '127.0.0.1', " +
                           std::to_string(first.port()) + ", '<urn:uuid:desk>', " + later + ", NULL);"
                           "INSERT INTO registration VALUES ('200', '127.0.0.1', " + std::to_string(second.port()) +
                           ", NULL, " + later + ", NULL);");
        const std::vector<std::string> kept =
            query(file(), "SELECT number, address, port, instance, expires FROM registration ORDER BY number;");
        const std::vector<std::string> passwords = c.passwords ? query(file(), "SELECT * FROM account ORDER BY number;")
                                                               : std::vector<std::string>{};
        start(2, c.passwords);
        if (c.passwords == 0) {
            EXPECT_EQ("SIP/2.0 200 OK", registerFrom(caller, "900"));
            const std::vector<const Phone*> phones = {&caller, &first, &second};
            EXPECT_EQ(first.port(), inviteGoesTo(caller, "100", phones));
            EXPECT_EQ(second.port(), inviteGoesTo(caller, "200", phones));
        }
        stop(false);
        EXPECT_EQ(std::vector<std::string>{"4"}, query(file(), "PRAGMA user_version;"));
        const std::vector<std::string> after =
            query(file(), "SELECT number, address, port, instance, expires FROM registration"
                          " WHERE number != '900' ORDER BY number;");
        EXPECT_EQ(kept, after);
        EXPECT_EQ(passwords, query(file(), "SELECT * FROM account ORDER BY number;"));
        if (c.passwords) {
            EXPECT_EQ("100 registered from 127.0.0.1:" + std::to_string(first.port()) + "\n200 registered from "
                      "127.0.0.1:" + std::to_string(second.port()) + "\n",
                      listUsers());
        }
    }
}

TEST_F(RegistryFileTest, AFileRemovedWhileRunningIsWrittenAgainWithTheNextChange) {
    start(0);
    Phone a, b, c;
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(a, "100"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::remove((file() + suffix).c_str());
    }
    // The first change finds the file gone: one line, and 200 is served from
    // memory all the same.
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(b, "200"));
    // The next one writes the whole registry into a new file.
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(c, "300"));
    const auto exit = server->stop(TIMEOUT);
    server.reset();
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ("registry " + file() + ": was removed or replaced; the registrations are kept in memory and written "
              "again with the next change\n",
              exit.err);
    start(3);
    stop(false);
}

// The groups' and forwards' commands, one after another on one file: each
// confirms what it set in a line, a group or a forward set again replaces
// the one before, --off ends every forward of the number, and the lists say
// what the file holds at each point.
TEST_F(RegistryFileTest, GroupAndForwardCommandsSetReplaceRemoveAndList) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        {{"--list-groups"}, ""},
        {{"--list-forwards"}, ""},
        {{"--add-group", "600", "--members", "100,101,102"}, "Group set: 600: 100, 101, 102 (at once)\n"},
        {{"--add-group", "601", "--members", "102, 101", "--in-turn", "15"},
         "Group set: 601: 102, 101 (in turn, 15 s each)\n"},
        {{"--forward", "100", "--to", "200"}, "Forward set: 100: always to 200\n"},
        {{"--forward", "101", "--to", "300", "--when", "busy"}, "Forward set: 101: busy to 300\n"},
        {{"--forward", "102", "--to", "300", "--when", "no-answer"}, "Forward set: 102: no-answer after 20 s to 300\n"},
        {{"--forward", "103", "--to", "300", "--when", "unavailable"}, "Forward set: 103: unavailable to 300\n"},
        {{"--forward", "100", "--to", "300", "--when", "no-answer", "--after", "45"},
         "Forward set: 100: no-answer after 45 s to 300\n"},
        {{"--forward", "100", "--to", "201", "--when", "always"}, "Forward set: 100: always to 201\n"},
        {{"--list-groups"}, "600: 100, 101, 102 (at once)\n601: 102, 101 (in turn, 15 s each)\n"},
        {{"--list-forwards"},
         "100: always to 201\n100: no-answer after 45 s to 300\n101: busy to 300\n102: no-answer after 20 s to 300\n"
         "103: unavailable to 300\n"},
        {{"--add-group", "601", "--members", "103", "--in-turn", "300"}, "Group set: 601: 103 (in turn, 300 s each)\n"},
        {{"--forward", "100", "--off"}, "Forwarding ended: 100\n"},
        {{"--remove-group", "600"}, "Group removed: 600\n"},
        {{"--list-groups"}, "601: 103 (in turn, 300 s each)\n"},
        {{"--list-forwards"}, "101: busy to 300\n102: no-answer after 20 s to 300\n103: unavailable to 300\n"},
        {{"--list-users"}, ""},
    };
    for (const auto& step : steps) {
        std::string name;
        for (const std::string& arg : step.args) {
            name += " " + arg;
        }
        const auto exit = run(step.args);
        EXPECT_EQ(0, exit.status) << name;
        EXPECT_EQ(step.out, exit.out) << name;
        EXPECT_EQ("", exit.err) << name;
    }
    // 600 is no group any more: it may have a password.
    const auto added = run({"--add-user", "600"}, "secret-600\n");
    EXPECT_EQ(0, added.status) << added.err;
    EXPECT_EQ("Password set: 600\n", added.out);
}

// Each refused command line of the groups and forwards: one line on
// standard error that says what is wrong, nothing on standard output, the
// status, and the file as it was.
TEST_F(RegistryFileTest, GroupAndForwardRefusalsSayWhatIsWrong) {
    ASSERT_EQ(0, run({"--add-user", "100"}, "secret-100\n").status);
    ASSERT_EQ(0, run({"--add-group", "600", "--members", "101,102"}).status);
    ASSERT_EQ(0, run({"--forward", "101", "--to", "300", "--when", "busy"}).status);
    const std::string seconds = "not a number of seconds from 1 to 300";
    const std::string notANumber =
        "' is not a number a From URI can carry (letters, digits and - _ . ! ~ * ' ( ) & = + $, at most 64)";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } rows[] = {
        {"a group's number with a password", {"--add-group", "100", "--members", "101"}, "", 2,
         "100 has a password: a group's number has none"},
        {"a group's number that is a member", {"--add-group", "101", "--members", "103"}, "", 2,
         "101 is a member of group 600: a group cannot be a member of another"},
        {"a group as a member", {"--add-group", "601", "--members", "103,600"}, "", 2,
         "600 is a group: a group cannot be a member of another"},
        {"a password for a group", {"--add-user", "600"}, "secret-600\n", 2,
         "600 is a group: a group's number has no password"},
        {"no members", {"--add-group", "601"}, "", 2,
         "--members is required: the numbers the group rings, such as 100,101,102"},
        {"empty members", {"--add-group", "601", "--members", ""}, "", 2, "--members '': no numbers"},
        {"an empty member", {"--add-group", "601", "--members", "103,,104"}, "", 2,
         "--members '103,,104': an empty number between commas"},
        {"a member listed twice", {"--add-group", "601", "--members", "103,104,103"}, "", 2,
         "group 601 lists 103 twice"},
        {"the group as its member", {"--add-group", "601", "--members", "103,601"}, "", 2,
         "group 601 cannot be a member of itself"},
        {"0 s in turn", {"--add-group", "601", "--members", "103", "--in-turn", "0"}, "", 2,
         "--in-turn '0': " + seconds},
        {"301 s in turn", {"--add-group", "601", "--members", "103", "--in-turn", "301"}, "", 2,
         "--in-turn '301': " + seconds},
        {"a fraction in turn", {"--add-group", "601", "--members", "103", "--in-turn", "1.5"}, "", 2,
         "--in-turn '1.5': " + seconds},
        {"0 s of ringing", {"--forward", "103", "--to", "300", "--when", "no-answer", "--after", "0"}, "", 2,
         "--after '0': " + seconds},
        {"301 s of ringing", {"--forward", "103", "--to", "300", "--when", "no-answer", "--after", "301"}, "", 2,
         "--after '301': " + seconds},
        {"an unknown condition", {"--forward", "103", "--to", "300", "--when", "sometimes"}, "", 2,
         "--when 'sometimes': not one of always, busy, no-answer, unavailable"},
        {"no target", {"--forward", "103", "--when", "busy"}, "", 2,
         "--to is required: the number the calls go to (or --off, to end the forwarding)"},
        {"seconds for busy", {"--forward", "103", "--to", "300", "--when", "busy", "--after", "10"}, "", 2,
         "--after goes with --when no-answer"},
        {"seconds without a condition", {"--forward", "103", "--to", "300", "--after", "10"}, "", 2,
         "--after goes with --when no-answer"},
        {"--off with a target", {"--forward", "101", "--off", "--to", "300"}, "", 2,
         "--off ends every forwarding of the number: it takes no --to, --when or --after"},
        {"a forward to itself", {"--forward", "103", "--to", "103"}, "", 2, "103 cannot be forwarded to itself"},
        {"a group's number with a ;", {"--add-group", "6;00", "--members", "103"}, "", 2, "'6;00" + notANumber},
        {"a member with a blank", {"--add-group", "601", "--members", "103,1 04"}, "", 2, "'1 04" + notANumber},
        {"a forwarded number with an @", {"--forward", "10@3", "--to", "300"}, "", 2, "'10@3" + notANumber},
        {"a target with a blank", {"--forward", "103", "--to", "3 00"}, "", 2, "'3 00" + notANumber},
        {"an empty group to remove", {"--remove-group", ""}, "", 2, "'" + notANumber},
        {"a password for a pickup code", {"--add-user", "**101"}, "secret\n", 2,
         "'**101' is a pickup code (** and a number, or *8), not a number"},
        {"the group pickup code as a group", {"--add-group", "*8", "--members", "103"}, "", 2,
         "'*8' is a pickup code (** and a number, or *8), not a number"},
        {"a pickup code as a member", {"--add-group", "601", "--members", "103,**103"}, "", 2,
         "'**103' is a pickup code (** and a number, or *8), not a number"},
        {"a forward to a pickup code", {"--forward", "103", "--to", "*8"}, "", 2,
         "'*8' is a pickup code (** and a number, or *8), not a number"},
        {"members without --add-group", {"--forward", "103", "--to", "300", "--members", "104"}, "", 2,
         "--members goes with --add-group"},
        {"--to alone", {"--to", "300"}, "", 2, "--to goes with --forward"},
        {"--off with a list", {"--list-forwards", "--off"}, "", 2, "--off goes with --forward"},
        {"two commands", {"--list-groups", "--list-forwards"}, "", 2,
         "--add-user, --remove-user, --list-users, --add-group, --remove-group, --list-groups, --forward and "
         "--list-forwards go one at a time"},
        {"a group that does not exist", {"--remove-group", "699"}, "", 1, "699 is not a group"},
        {"a number without forwards", {"--forward", "103", "--off"}, "", 1, "103 has no forwarding"},
    };
    const std::string groups = list("--list-groups");
    const std::string forwards = list("--list-forwards");
    ASSERT_EQ("600: 101, 102 (at once)\n", groups);
    ASSERT_EQ("101: busy to 300\n", forwards);
    for (const auto& row : rows) {
        const std::string before = readFile(file());
        const auto exit = run(row.args, row.input);
        EXPECT_EQ(row.status, exit.status) << row.name;
        EXPECT_EQ("KorvalinVoIP: " + row.err + "\n", exit.err) << row.name;
        EXPECT_EQ("", exit.out) << row.name;
        EXPECT_EQ(before, readFile(file())) << row.name;
    }
    EXPECT_EQ(groups, list("--list-groups"));
    EXPECT_EQ(forwards, list("--list-forwards"));
    EXPECT_EQ("100 not registered\n", listUsers());
}

// The groups and forwards outlive a clean stop and a kill -9 of a server on
// the file, and the commands change them while that server runs.
TEST_F(RegistryFileTest, GroupsAndForwardsOutliveARestart) {
    ASSERT_EQ(0, run({"--add-group", "600", "--members", "100,101"}).status);
    ASSERT_EQ(0, run({"--forward", "100", "--to", "200", "--when", "no-answer", "--after", "5"}).status);
    Phone phone;
    start(0, 0, "Routing: 1 group, 1 number forwarded");
    EXPECT_EQ("SIP/2.0 200 OK", registerFrom(phone, "100"));
    // Beside the running server.
    const auto added = run({"--add-group", "601", "--members", "102", "--in-turn", "10"});
    EXPECT_EQ(0, added.status) << added.err;
    const auto forwarded = run({"--forward", "102", "--to", "300", "--when", "unavailable"});
    EXPECT_EQ(0, forwarded.status) << forwarded.err;
    const std::string groups = "600: 100, 101 (at once)\n601: 102 (in turn, 10 s each)\n";
    const std::string forwards = "100: no-answer after 5 s to 200\n102: unavailable to 300\n";
    EXPECT_EQ(groups, list("--list-groups"));
    EXPECT_EQ(forwards, list("--list-forwards"));
    stop(true);
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9" : "clean stop");
        start(1, 0, "Routing: 2 groups, 2 numbers forwarded");
        stop(kill);
        EXPECT_EQ(groups, list("--list-groups"));
        EXPECT_EQ(forwards, list("--list-forwards"));
    }
}

// A file of version 3, as the previous release made it, gets the groups and
// forwards from a command (as it may beside that release's server), every
// registration and password kept; then the server of this release starts on
// it. A file of
// version 2 gets them only from the server's start, which also upgrades its
// registrations: a group command before that says so and changes nothing.
TEST_F(RegistryFileTest, AFileOfThePreviousVersionIsUpgradedByACommandAndThenByTheServer) {
    Phone first, second, caller;
    const std::string later = std::to_string(std::time(nullptr) + 3600);
    const std::string accounts =
        "CREATE TABLE account (number TEXT PRIMARY KEY NOT NULL, ha1 TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE setting (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
        "INSERT INTO setting VALUES ('realm', 'KorvalinVoIP');"
        "INSERT INTO account VALUES ('100', '0123456789abcdef0123456789abcdef');"
        "INSERT INTO account VALUES ('200', 'fedcba9876543210fedcba9876543210');"
        "PRAGMA application_id = 1263948359;";
    const std::string rows =
        "INSERT INTO registration VALUES ('100', '127.0.0.1', " + std::to_string(first.port()) +
        ", '<urn:uuid:desk>', " + later + ", NULL);"
        "INSERT INTO registration VALUES ('200', '127.0.0.1', " + std::to_string(second.port()) + ", NULL, " + later +
        ", '127.0.0.1');";
    const struct {
        const char* name;
        std::string schema;
        bool commandFirst;  // whether a group command can upgrade it
    } cases[] = {
        {"version 3",
         "PRAGMA journal_mode = WAL;"
         "CREATE TABLE registration (number TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
         " instance TEXT, expires INTEGER NOT NULL, server_address TEXT, PRIMARY KEY (number, address, port))"
         " WITHOUT ROWID;" + accounts + "PRAGMA user_version = 3;",
         true},
        {"version 2",
         "PRAGMA journal_mode = WAL;"
         "CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
         " instance TEXT, expires INTEGER NOT NULL, server_address TEXT) WITHOUT ROWID;" + accounts +
             "PRAGMA user_version = 2;",
         false},
    };
    const std::string registrations =
        "SELECT number, address, port, instance, expires, server_address FROM registration ORDER BY number;";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((file() + suffix).c_str());
        }
        sqlite(file(), c.schema + rows);
        const std::vector<std::string> kept = query(file(), registrations);
        const std::vector<std::string> passwords = query(file(), "SELECT * FROM account ORDER BY number;");
        ASSERT_EQ(2u, kept.size());
        const std::vector<std::string> group = {"--add-group", "600", "--members", "100,200", "--in-turn", "20"};
        if (c.commandFirst) {
            const auto exit = run(group);
            EXPECT_EQ(0, exit.status) << exit.err;
            EXPECT_EQ("Group set: 600: 100, 200 (in turn, 20 s each)\n", exit.out);
            EXPECT_EQ(std::vector<std::string>{"4"}, query(file(), "PRAGMA user_version;"));
        } else {
            const std::string before = readFile(file());
            const auto exit = run(group);
            EXPECT_EQ(1, exit.status);
            EXPECT_EQ("registry " + file() + ": has schema version 2, without groups and forwards: the server of "
                      "this release adds them when it starts on the file\n",
                      exit.err);
            EXPECT_EQ("", exit.out);
            EXPECT_EQ(before, readFile(file()));
            EXPECT_EQ("", list("--list-groups"));
            EXPECT_EQ(std::vector<std::string>{"2"}, query(file(), "PRAGMA user_version;"));
        }
        EXPECT_EQ(kept, query(file(), registrations));
        EXPECT_EQ(passwords, query(file(), "SELECT * FROM account ORDER BY number;"));

        start(2, 2, c.commandFirst ? "Routing: 1 group, 0 numbers forwarded" : "");
        stop(false);
        EXPECT_EQ(std::vector<std::string>{"4"}, query(file(), "PRAGMA user_version;"));
        EXPECT_EQ(kept, query(file(), registrations));
        EXPECT_EQ(passwords, query(file(), "SELECT * FROM account ORDER BY number;"));
        if (!c.commandFirst) {
            EXPECT_EQ(0, run(group).status);
        }
        EXPECT_EQ("600: 100, 200 (in turn, 20 s each)\n", list("--list-groups"));
        EXPECT_EQ("100 registered from 127.0.0.1:" + std::to_string(first.port()) + "\n200 registered from "
                  "127.0.0.1:" + std::to_string(second.port()) + "\n",
                  listUsers());
    }
}

}  // namespace
}  // namespace korvalin_e2e
