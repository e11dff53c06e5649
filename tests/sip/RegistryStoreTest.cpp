// The groups and forwards in the registry file: what is set comes back, also
// after the file is opened again, a group or a forward set again replaces
// the one before, and the removals take what they say and no more; a change
// that breaks a rule is refused and leaves the file as it was; the files of
// earlier versions get the groups' tables in place, every registration and
// password kept (a command's on a file of version 3, not on an older one);
// and the server's connection sees each change a command commits.

#include "korvalin/voip/sip/RegistryStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using KORVALIN::VOIP::SIP::RegistryStore;
using Group = RegistryStore::Group;
using Forward = RegistryStore::Forward;
using Use = RegistryStore::Use;

const std::string HA1_100 = "0123456789abcdef0123456789abcdef";
const std::string HA1_300 = "fedcba9876543210fedcba9876543210";

// Each group as "number:member,member/seconds", in the store's order.
std::vector<std::string> texts(const std::vector<Group>& groups) {
    std::vector<std::string> texts;
    for (const Group& group : groups) {
        std::string text = group.number + ":";
        for (size_t i = 0; i < group.members.size(); ++i) {
            text += (i ? "," : "") + group.members[i];
        }
        texts.push_back(text + "/" + std::to_string(group.inTurnSeconds));
    }
    return texts;
}

// Each forward as "number when target after", in the store's order.
std::vector<std::string> texts(const std::vector<Forward>& forwards) {
    std::vector<std::string> texts;
    for (const Forward& forward : forwards) {
        texts.push_back(forward.number + " " + forward.when + " " + forward.target + " " +
                        std::to_string(forward.after));
    }
    return texts;
}

class RegistryStoreGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/korvalin-groups-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string file() const { return folder + "/registry.db"; }

    std::unique_ptr<RegistryStore> open(Use use = Use::Server) {
        return std::make_unique<RegistryStore>(file(), RegistryStore::wallClockNow(), use);
    }

    // Runs sql on the file through a connection of its own.
    void sql(const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
        char* error = nullptr;
        const int status = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(SQLITE_OK, status) << text << ": " << message;
    }

    // The rows of a query, their columns joined with '|'.
    std::vector<std::string> rows(const std::string& query) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr)) << query;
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

    std::string folder;
};

TEST_F(RegistryStoreGroupsTest, WhatIsSetComesBackAndIsReplacedOrRemovedWhole) {
    {
        auto store = open(Use::Command);
        EXPECT_EQ(std::vector<std::string>{}, texts(store->groups()));
        EXPECT_EQ(std::vector<std::string>{}, texts(store->forwards()));
        store->setGroup({"601", {"102", "100", "101"}, 15});
        store->setGroup({"600", {"100", "101", "102"}, 0});
        store->setForward({"103", "unavailable", "300", 0});
        store->setForward({"100", "no-answer", "300", 0});  // the default seconds
        store->setForward({"100", "busy", "301", 0});
        store->setForward({"100", "always", "200", 0});
        store->setForward({"102", "no-answer", "300", 45});
    }
    const std::vector<std::string> groups = {"600:100,101,102/0", "601:102,100,101/15"};
    const std::vector<std::string> forwards = {"100 always 200 0", "100 busy 301 0", "100 no-answer 300 20",
                                               "102 no-answer 300 45", "103 unavailable 300 0"};
    auto store = open();
    EXPECT_EQ(groups, texts(store->groups()));
    EXPECT_EQ(forwards, texts(store->forwards()));

    // Set again: the group takes its new members, order and seconds; the
    // forward of that condition its new target, the others stay.
    store->setGroup({"601", {"101", "103"}, 0});
    store->setForward({"100", "busy", "302", 0});
    store->setForward({"102", "no-answer", "303", 5});
    EXPECT_EQ((std::vector<std::string>{"600:100,101,102/0", "601:101,103/0"}), texts(store->groups()));
    EXPECT_EQ((std::vector<std::string>{"100 always 200 0", "100 busy 302 0", "100 no-answer 300 20",
                                        "102 no-answer 303 5", "103 unavailable 300 0"}),
              texts(store->forwards()));
    EXPECT_EQ((std::vector<std::string>{"601|0|101", "601|1|103"}),
              rows("SELECT number, position, member FROM ring_group_member WHERE number = '601' ORDER BY position;"));

    EXPECT_TRUE(store->removeForwards("100"));
    EXPECT_FALSE(store->removeForwards("100"));
    EXPECT_FALSE(store->removeForwards("600"));
    EXPECT_TRUE(store->removeGroup("600"));
    EXPECT_FALSE(store->removeGroup("600"));
    EXPECT_FALSE(store->removeGroup("100"));  // a member, not a group
    store.reset();
    store = open(Use::Command);
    EXPECT_EQ(std::vector<std::string>{"601:101,103/0"}, texts(store->groups()));
    EXPECT_EQ((std::vector<std::string>{"102 no-answer 303 5", "103 unavailable 300 0"}), texts(store->forwards()));
    EXPECT_EQ(std::vector<std::string>{"601"}, rows("SELECT DISTINCT number FROM ring_group_member;"));
}

// Each change that breaks a rule: Refused with what is wrong, and nothing
// changed, which the server's connection does not see as a change either.
TEST_F(RegistryStoreGroupsTest, ChangesThatBreakARuleAreRefusedAndChangeNothing) {
    auto server = open();
    auto command = open(Use::Command);
    command->setAccount("100", HA1_100);
    command->setGroup({"600", {"101", "102"}, 0});
    command->setForward({"101", "busy", "300", 0});
    ASSERT_TRUE(server->changedElsewhere());
    const std::vector<std::string> groups = texts(command->groups());
    const std::vector<std::string> forwards = texts(command->forwards());
    const struct {
        const char* name;
        std::function<void()> change;
        std::string message;
    } cases[] = {
        {"a group's number with a password", [&] { command->setGroup({"100", {"101"}, 0}); },
         "100 has a password: a group's number has none"},
        {"a member as a group", [&] { command->setGroup({"101", {"103"}, 0}); },
         "101 is a member of group 600: a group cannot be a member of another"},
        {"a group as a member", [&] { command->setGroup({"601", {"103", "600"}, 0}); },
         "600 is a group: a group cannot be a member of another"},
        {"a group without members", [&] { command->setGroup({"601", {}, 0}); }, "group 601 has no members"},
        {"a member twice", [&] { command->setGroup({"601", {"103", "104", "103"}, 0}); },
         "group 601 lists 103 twice"},
        {"the group itself", [&] { command->setGroup({"601", {"103", "601"}, 0}); },
         "group 601 cannot be a member of itself"},
        {"an empty member", [&] { command->setGroup({"601", {"103", ""}, 0}); },
         "group 601 has a member without a number"},
        {"301 s in turn", [&] { command->setGroup({"601", {"103"}, 301}); },
         "group 601: 301 s in turn, not from 1 to 300"},
        {"-1 s in turn", [&] { command->setGroup({"601", {"103"}, -1}); },
         "group 601: -1 s in turn, not from 1 to 300"},
        {"a password for a group", [&] { command->setAccount("600", HA1_300); },
         "600 is a group: a group's number has no password"},
        {"an unknown condition", [&] { command->setForward({"102", "sometimes", "300", 0}); },
         "'sometimes' is not one of always, busy, no-answer, unavailable"},
        {"no target", [&] { command->setForward({"102", "always", "", 0}); }, "a forward needs a number and a target"},
        {"to itself", [&] { command->setForward({"102", "busy", "102", 0}); }, "102 cannot be forwarded to itself"},
        {"seconds for busy", [&] { command->setForward({"101", "busy", "300", 20}); },
         "only a no-answer forward waits some seconds first"},
        {"301 s of ringing", [&] { command->setForward({"101", "no-answer", "300", 301}); },
         "no-answer after 301 s: not from 1 to 300"},
    };
    for (const auto& c : cases) {
        try {
            c.change();
            ADD_FAILURE() << c.name << ": taken";
        } catch (const RegistryStore::Refused& refused) {
            EXPECT_EQ(c.message, refused.what()) << c.name;
        }
        EXPECT_EQ(groups, texts(command->groups())) << c.name;
        EXPECT_EQ(forwards, texts(command->forwards())) << c.name;
        ASSERT_EQ(1u, command->accounts().size()) << c.name;
        EXPECT_FALSE(server->changedElsewhere()) << c.name;
    }
    // The rules follow the file: once 600 is gone, its member 101 may be a
    // group, and without its password 100 may be one, but not of 101.
    ASSERT_TRUE(command->removeGroup("600"));
    command->setGroup({"101", {"103"}, 0});
    ASSERT_TRUE(command->removeAccount("100"));
    command->setGroup({"100", {"102"}, 0});
    EXPECT_THROW(command->setGroup({"100", {"102", "101"}, 0}), RegistryStore::Refused);
    EXPECT_EQ((std::vector<std::string>{"100:102/0", "101:103/0"}), texts(command->groups()));
}

// The server's connection sees every change a command commits (and its own
// changes are not reported as another's), so that it can read them again on
// its tick.
TEST_F(RegistryStoreGroupsTest, TheServerSeesEachChangeOfACommand) {
    auto server = open();
    auto command = open(Use::Command);
    EXPECT_FALSE(server->changedElsewhere());
    const struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> groups;
        std::vector<std::string> forwards;
    } cases[] = {
        {"a group", [&] { command->setGroup({"600", {"100", "101"}, 0}); }, {"600:100,101/0"}, {}},
        {"the group changed", [&] { command->setGroup({"600", {"101", "100"}, 20}); }, {"600:101,100/20"}, {}},
        {"a forward", [&] { command->setForward({"100", "no-answer", "200", 10}); }, {"600:101,100/20"},
         {"100 no-answer 200 10"}},
        {"the forward changed", [&] { command->setForward({"100", "no-answer", "201", 0}); }, {"600:101,100/20"},
         {"100 no-answer 201 20"}},
        {"the forwards removed", [&] { command->removeForwards("100"); }, {"600:101,100/20"}, {}},
        {"the group removed", [&] { command->removeGroup("600"); }, {}, {}},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_TRUE(server->changedElsewhere()) << c.name;
        EXPECT_FALSE(server->changedElsewhere()) << c.name << ": reported twice";
        EXPECT_EQ(c.groups, texts(server->groups())) << c.name;
        EXPECT_EQ(c.forwards, texts(server->forwards())) << c.name;
    }
    server->setGroup({"601", {"100"}, 0});
    EXPECT_FALSE(server->changedElsewhere()) << "its own change";
    EXPECT_TRUE(command->changedElsewhere());
}

// A file of version 3, 2 or 1 as the earlier releases made it gets the
// groups' tables in place at the server's start, with every registration,
// password and the realm kept. A command on a file of version 3 adds them
// too; on an older one it leaves the registrations' table (and so the
// groups) to the server: no groups then, and setting one says why.
TEST_F(RegistryStoreGroupsTest, FilesOfEarlierVersionsGetTheGroupsInPlace) {
    const std::string later = std::to_string(RegistryStore::wallClockNow() + 3600);
    const std::string accounts =
        "CREATE TABLE account (number TEXT PRIMARY KEY NOT NULL, ha1 TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE setting (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
        "INSERT INTO setting VALUES ('realm', 'lab');"
        "INSERT INTO account VALUES ('100', '" + HA1_100 + "');"
        "INSERT INTO account VALUES ('300', '" + HA1_300 + "');";
    const std::string byNumber =
        "CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
        " instance TEXT, expires INTEGER NOT NULL, server_address TEXT) WITHOUT ROWID;";
    const std::string byDevice =
        "CREATE TABLE registration (number TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
        " instance TEXT, expires INTEGER NOT NULL, server_address TEXT, PRIMARY KEY (number, address, port))"
        " WITHOUT ROWID;";
    const std::string registrations =
        "INSERT INTO registration VALUES ('100', '127.0.0.1', 5060, '<urn:uuid:desk>', " + later + ", '127.0.0.2');"
        "INSERT INTO registration VALUES ('200', '127.0.0.1', 5070, NULL, " + later + ", NULL);"
        "PRAGMA application_id = 1263948359;";
    const struct {
        const char* name;
        std::string make;
        Use use;
        int version;  // after the open
        std::vector<std::string> accounts;
    } cases[] = {
        {"version 3", "PRAGMA journal_mode = WAL;" + byDevice + accounts + registrations + "PRAGMA user_version = 3;",
         Use::Server, 4, {"100", "300"}},
        {"version 3, a command", "PRAGMA journal_mode = WAL;" + byDevice + accounts + registrations +
                                     "PRAGMA user_version = 3;",
         Use::Command, 4, {"100", "300"}},
        {"version 2", byNumber + accounts + registrations + "PRAGMA user_version = 2;", Use::Server, 4,
         {"100", "300"}},
        {"version 2, a command", byNumber + accounts + registrations + "PRAGMA user_version = 2;", Use::Command, 2,
         {"100", "300"}},
        {"version 1", byNumber + registrations + "PRAGMA user_version = 1;", Use::Server, 4, {}},
        {"version 1, a command", byNumber + registrations + "PRAGMA user_version = 1;", Use::Command, 2, {}},
    };
    const std::vector<std::string> kept = {"100|127.0.0.1|5060|<urn:uuid:desk>|127.0.0.2",
                                           "200|127.0.0.1|5070|NULL|NULL"};
    const std::string registered =
        "SELECT number, address, port, instance, server_address FROM registration ORDER BY number, address, port;";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        sql(c.make);
        auto store = open(c.use);
        EXPECT_EQ(std::vector<std::string>{std::to_string(c.version)}, rows("PRAGMA user_version;"));
        EXPECT_EQ(2u, store->restored().size());
        EXPECT_EQ(kept, rows(registered));
        std::vector<std::string> numbers;
        for (const auto& account : store->accounts()) {
            numbers.push_back(account.number);
        }
        EXPECT_EQ(c.accounts, numbers);
        EXPECT_EQ(c.accounts.empty() ? RegistryStore::DEFAULT_REALM : "lab", store->realm());
        EXPECT_EQ(std::vector<std::string>{}, texts(store->groups()));
        EXPECT_EQ(std::vector<std::string>{}, texts(store->forwards()));
        if (c.version < 4) {
            try {
                store->setGroup({"600", {"100"}, 0});
                ADD_FAILURE() << "a group set in a file of version " << c.version;
            } catch (const RegistryStore::Error& error) {
                EXPECT_EQ("registry " + file() + ": has schema version 2, without groups and forwards: the server "
                          "of this release adds them when it starts on the file",
                          std::string(error.what()));
            }
            EXPECT_FALSE(store->removeGroup("600"));
            EXPECT_FALSE(store->removeForwards("100"));
            // The registrations' table is still that release's.
            EXPECT_EQ(std::vector<std::string>{"number"},
                      rows("SELECT name FROM pragma_table_info('registration') WHERE pk > 0;"));
            store.reset();
            store = open();
            EXPECT_EQ(std::vector<std::string>{"4"}, rows("PRAGMA user_version;"));
            EXPECT_EQ(kept, rows(registered));
        }
        store->setGroup({"600", {"200", "201"}, 30});
        store->setForward({"200", "busy", "600", 0});
        store.reset();
        store = open();
        EXPECT_EQ(std::vector<std::string>{"600:200,201/30"}, texts(store->groups()));
        EXPECT_EQ(std::vector<std::string>{"200 busy 600 0"}, texts(store->forwards()));
        EXPECT_EQ(kept, rows(registered));
        EXPECT_EQ(c.accounts.size(), store->accounts().size());
        EXPECT_EQ((std::vector<std::string>{"number", "address", "port"}),
                  rows("SELECT name FROM pragma_table_info('registration') WHERE pk > 0 ORDER BY pk;"));
    }
}

// Rows an administrator changed by hand past the rules are left out, not
// guessed at; the tables' own checks refuse the rest.
TEST_F(RegistryStoreGroupsTest, RowsThatBreakTheRulesAreLeftOut) {
    open().reset();
    sql("INSERT INTO account VALUES ('100', '" + HA1_100 + "');"
        "INSERT INTO ring_group VALUES ('100', 0);"        // a group with a password
        "INSERT INTO ring_group_member VALUES ('100', 0, '101');"
        "INSERT INTO ring_group VALUES ('600', 0);"        // a group with a group as member
        "INSERT INTO ring_group_member VALUES ('600', 0, '601');"
        "INSERT INTO ring_group VALUES ('601', 10);"       // a group that is a member
        "INSERT INTO ring_group_member VALUES ('601', 0, '102');"
        "INSERT INTO ring_group VALUES ('602', 0);"        // a group without members
        "INSERT INTO ring_group VALUES ('603', 0);"        // a good one
        "INSERT INTO ring_group_member VALUES ('603', 1, '105');"
        "INSERT INTO ring_group_member VALUES ('603', 0, '104');"
        "INSERT INTO forward VALUES ('200', 'always', '200', NULL);"  // to itself
        "INSERT INTO forward VALUES ('201', 'always', '300', NULL);");
    for (const char* refused : {
             "INSERT INTO ring_group VALUES ('604', 301);",
             "INSERT INTO ring_group_member VALUES ('603', 2, '104');",
             "INSERT INTO forward VALUES ('202', 'sometimes', '300', NULL);",
             "INSERT INTO forward VALUES ('202', 'no-answer', '300', NULL);",
             "INSERT INTO forward VALUES ('202', 'no-answer', '300', 0);",
             "INSERT INTO forward VALUES ('202', 'busy', '300', 20);",
         }) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &db));
        EXPECT_EQ(SQLITE_CONSTRAINT, sqlite3_exec(db, refused, nullptr, nullptr, nullptr) & 0xff) << refused;
        sqlite3_close(db);
    }
    auto store = open(Use::Command);
    EXPECT_EQ(std::vector<std::string>{"603:104,105/0"}, texts(store->groups()));
    EXPECT_EQ(std::vector<std::string>{"201 always 300 0"}, texts(store->forwards()));
}

}  // namespace
