#include "korvalin/voip/sip/RegistryStore.h"

#include "korvalin/voip/sip/Client.h"

#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>

namespace KORVALIN::VOIP::SIP {

namespace {

// The registrations: one row per device of a number. Changing the table
// means a new SCHEMA_VERSION and a step that upgrades the files of every
// earlier version (see checkSchema).
constexpr const char* CREATE_SCHEMA =
    "CREATE TABLE registration ("
    " number TEXT NOT NULL,"               // the registered number
    " address TEXT NOT NULL,"              // the device's IPv4 address, dotted
    " port INTEGER NOT NULL,"              // its UDP port
    " instance TEXT,"                      // its +sip.instance, or NULL
    " expires INTEGER NOT NULL,"           // end of the lifetime, seconds since 1970 (UTC)
    " server_address TEXT,"                // the server's address it registered at, or NULL
    " PRIMARY KEY (number, address, port)"
    ") WITHOUT ROWID;";

// Version 3 from version 2 (or 1): the table keyed by number alone becomes
// the one keyed by device, every row kept as it was. SQLite cannot change a
// primary key in place: the old table is renamed, copied and dropped, in the
// caller's transaction.
constexpr const char* KEEP_OLD_REGISTRATIONS = "ALTER TABLE registration RENAME TO registration_by_number;";
constexpr const char* MOVE_OLD_REGISTRATIONS =
    "INSERT INTO registration (number, address, port, instance, expires, server_address)"
    " SELECT number, address, port, instance, expires, server_address FROM registration_by_number;"
    "DROP TABLE registration_by_number;";

// What version 2 added: the numbers with passwords and the file's settings
// (its realm). Run on a new file after CREATE_SCHEMA, and on a file of
// version 1 to upgrade it.
constexpr const char* CREATE_ACCOUNTS =
    "CREATE TABLE account ("
    " number TEXT PRIMARY KEY NOT NULL,"   // the number
    " ha1 TEXT NOT NULL"                   // MD5 of number:realm:password, hex; never the password
    ") WITHOUT ROWID;"
    "CREATE TABLE setting ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value TEXT NOT NULL"
    ") WITHOUT ROWID;";

// What version 4 added: the groups, each a number that rings its members,
// and the forwards of the numbers. Run on a new file, and on a file of an
// earlier version (after the steps before) to upgrade it. The rules a
// program keeps in its columns are checks of the tables too, so that a row
// changed by hand cannot break them.
constexpr const char* CREATE_GROUPS_AND_FORWARDS =
    "CREATE TABLE ring_group ("
    " number TEXT PRIMARY KEY NOT NULL,"   // the group's number
    " in_turn INTEGER NOT NULL"            // seconds each member rings in turn; 0: all at once
    "  CHECK (in_turn BETWEEN 0 AND 300)"
    ") WITHOUT ROWID;"
    "CREATE TABLE ring_group_member ("
    " number TEXT NOT NULL,"               // the group's number
    " position INTEGER NOT NULL,"          // the member's place in the group's order, from 0
    " member TEXT NOT NULL,"               // the member's number
    " PRIMARY KEY (number, position),"
    " UNIQUE (number, member)"
    ") WITHOUT ROWID;"
    "CREATE TABLE forward ("
    " number TEXT NOT NULL,"               // the forwarded number
    " condition TEXT NOT NULL"             // when its calls go to target
    "  CHECK (condition IN ('always', 'busy', 'no-answer', 'unavailable')),"
    " target TEXT NOT NULL,"               // the number they go to
    " ring_seconds INTEGER,"               // no-answer: seconds of ringing first; else NULL
    " PRIMARY KEY (number, condition),"
    " CHECK (CASE condition WHEN 'no-answer' THEN ring_seconds IS NOT NULL AND ring_seconds BETWEEN 1 AND 300"
    "        ELSE ring_seconds IS NULL END)"
    ") WITHOUT ROWID;";

// The conditions of a forward, in the order forwards() gives them.
constexpr std::string_view CONDITIONS[] = {"always", "busy", "no-answer", "unavailable"};
constexpr int MAX_SECONDS = 300;

// How long a command waits for the server's writes to the same file.
constexpr int COMMAND_BUSY_TIMEOUT_MS = 5000;

bool isHa1(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// SQLite's page cache for this file: a bound, not a second registry.
constexpr const char* CACHE_SIZE = "PRAGMA cache_size = -256;";  // KiB

// How long a write waits for a reader that holds the file (an administrator's
// sqlite3), on the receiver thread.
constexpr int BUSY_TIMEOUT_MS = 200;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One line on standard error, written whole.
void writeErrorLine(const std::string& line) {
    const std::string text = line + "\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

}  // namespace

// One statement of the accounts, groups or forwards, finalized at the end of
// its scope: its values bound by position from 1, its rows read in turn.
class RegistryStore::Statement {
public:
    Statement(const RegistryStore& store, const char* sql) : _store(store) {
        if (sqlite3_prepare_v2(store._db, sql, -1, &_statement, nullptr) != SQLITE_OK) {
            _store.fail(std::string("cannot be read (") + sqlite3_errmsg(_store._db) + ")");
        }
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t value) {
        sqlite3_bind_int64(_statement, index, value);
        return *this;
    }
    Statement& bindNull(int index) {
        sqlite3_bind_null(_statement, index);
        return *this;
    }

    // Whether there is a next row (which the columns then read); throws
    // Error when the step fails.
    bool next() {
        const int status = sqlite3_step(_statement);
        if (status == SQLITE_ROW) {
            return true;
        }
        if (status != SQLITE_DONE) {
            const char* what = sqlite3_stmt_readonly(_statement) != 0 ? "cannot be read (" : "cannot be written (";
            _store.fail(what + std::string(sqlite3_errmsg(_store._db)) + ")");
        }
        return false;
    }
    // Runs a statement that changes the file, or only asks whether a row
    // exists: whether there was one.
    bool run() { return next(); }

    // A column's text ("" for NULL) and number (0 for NULL).
    std::string text(int column) const {
        const auto* value = sqlite3_column_text(_statement, column);
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    int64_t number(int column) const { return sqlite3_column_int64(_statement, column); }
    // For the next values of the same statement.
    void reset() {
        sqlite3_reset(_statement);
        sqlite3_clear_bindings(_statement);
    }

private:
    const RegistryStore& _store;
    sqlite3_stmt* _statement = nullptr;
};

int64_t RegistryStore::wallClockNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RegistryStore::RegistryStore(std::string path, int64_t now, Use use)
    : _path(std::move(path)), _openedAt(now), _use(use) {
    struct stat info {};
    const bool exists = ::stat(_path.c_str(), &info) == 0;
    if (!exists) {
        const std::string folder = folderOf(_path);
        struct stat folderInfo {};
        if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
            fail("the folder " + folder + " does not exist");
        }
    } else if (S_ISDIR(info.st_mode)) {
        fail("is a folder, not a file");
    } else if (::access(_path.c_str(), R_OK) != 0) {
        fail(std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    // Nothing is written before the file has proved to be ours (or new).
    if (::access(folderOf(_path).c_str(), W_OK) != 0) {
        fail("cannot be written: its folder " + folderOf(_path) + " is not writable");
    }
    open(!exists);
    try {
        sqlite3_stmt* statement = nullptr;
        if (_use == Use::Server) {
            // The lapsed ones go; the others are restored.
            exec("BEGIN IMMEDIATE;");
            sqlite3_prepare_v2(_db, "DELETE FROM registration WHERE expires <= ?;", -1, &statement, nullptr);
            sqlite3_bind_int64(statement, 1, now);
            const int deleted = statement ? sqlite3_step(statement) : sqlite3_errcode(_db);
            sqlite3_finalize(statement);
            if (deleted != SQLITE_DONE) {
                fail(std::string("cannot be written (") + sqlite3_errmsg(_db) + ")");
            }
            exec("COMMIT;");
            statement = nullptr;
        }
        // A number's devices in the order of their addresses.
        if (sqlite3_prepare_v2(_db,
                               "SELECT number, address, port, instance, expires, server_address FROM registration"
                               " ORDER BY number, address, port;",
                               -1, &statement, nullptr) != SQLITE_OK) {
            fail(std::string("cannot be read (") + sqlite3_errmsg(_db) + ")");
        }
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            Row row;
            const auto* number = sqlite3_column_text(statement, 0);
            const auto* address = sqlite3_column_text(statement, 1);
            const auto* instance = sqlite3_column_text(statement, 3);
            const int64_t port = sqlite3_column_int64(statement, 2);
            row.address.sin_family = AF_INET;
            // A row that an administrator broke is left out, not guessed at.
            if (number == nullptr || address == nullptr || port < 1 || port > 65535 ||
                ::inet_pton(AF_INET, reinterpret_cast<const char*>(address), &row.address.sin_addr) != 1) {
                continue;
            }
            row.number = reinterpret_cast<const char*>(number);
            row.address.sin_port = htons(static_cast<uint16_t>(port));
            row.instance = instance ? reinterpret_cast<const char*>(instance) : "";
            row.expires = sqlite3_column_int64(statement, 4);
            if (row.expires <= now) {
                continue;  // lapsed (a command leaves it to the server)
            }
            if (const auto* local = sqlite3_column_text(statement, 5)) {
                ::inet_pton(AF_INET, reinterpret_cast<const char*>(local), &row.local);
            }
            _restored.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        if (status != SQLITE_DONE) {
            fail(std::string("cannot be read (") + sqlite3_errmsg(_db) + ")");
        }
        readRealm();
        prepare();
        _dataVersion = dataVersion();
    } catch (...) {
        close();
        throw;
    }
}

RegistryStore::~RegistryStore() { close(); }

void RegistryStore::open(bool create) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(_path.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
        const std::string reason = _db ? sqlite3_errmsg(_db) : "out of memory";
        close();
        fail("cannot be opened (" + reason + ")");
    }
    try {
        sqlite3_extended_result_codes(_db, 1);
        if (sqlite3_db_readonly(_db, "main") == 1) {
            fail("cannot be written (read-only)");
        }
        checkSchema();
        // Only now that the file is ours does anything change in it.
        sqlite3_stmt* statement = nullptr;
        std::string mode;
        if (sqlite3_prepare_v2(_db, "PRAGMA journal_mode = WAL;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        if (mode != "wal") {
            fail(std::string("cannot be written (") + sqlite3_errmsg(_db) + ")");
        }
        exec("PRAGMA synchronous = NORMAL;");
        exec(CACHE_SIZE);
        sqlite3_busy_timeout(_db, _use == Use::Command ? COMMAND_BUSY_TIMEOUT_MS : BUSY_TIMEOUT_MS);
        struct stat info {};
        if (::stat(_path.c_str(), &info) == 0) {
            _device = info.st_dev;
            _inode = info.st_ino;
        }
    } catch (...) {
        close();
        throw;
    }
}

void RegistryStore::checkSchema() {
    const auto pragma = [this](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        int64_t value = 0;
        int status = sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr);
        if (status == SQLITE_OK) {
            status = sqlite3_step(statement);
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        if (status == SQLITE_NOTADB || (sqlite3_errcode(_db) & 0xff) == SQLITE_NOTADB) {
            fail("is not an SQLite database");
        }
        if (status != SQLITE_ROW) {
            fail(std::string("cannot be read (") + sqlite3_errmsg(_db) + ")");
        }
        return value;
    };
    const int64_t application = pragma("PRAGMA application_id;");
    const int64_t version = pragma("PRAGMA user_version;");
    const int64_t objects = pragma("SELECT count(*) FROM sqlite_schema;");
    if (application == 0 && version == 0 && objects == 0) {
        // A new (or empty) file: it becomes ours.
        exec("BEGIN IMMEDIATE;");
        exec(CREATE_SCHEMA);
        exec(CREATE_ACCOUNTS);
        exec(CREATE_GROUPS_AND_FORWARDS);
        exec((std::string("INSERT INTO setting (name, value) VALUES ('realm', '") + DEFAULT_REALM + "');").c_str());
        exec(("PRAGMA application_id = " + std::to_string(APPLICATION_ID) + ";").c_str());
        exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";").c_str());
        exec("COMMIT;");
        _version = SCHEMA_VERSION;
        return;
    }
    if (application != APPLICATION_ID) {
        fail("is another program's SQLite database, not a registry of KorvalinVoIP");
    }
    if (version > SCHEMA_VERSION) {
        fail("has schema version " + std::to_string(version) + ", newer than this program's (" +
             std::to_string(SCHEMA_VERSION) + ")");
    }
    if (version < 1) {
        fail("has schema version " + std::to_string(version) + ", which this program does not know");
    }
    // A command may run beside a server of an earlier release: it takes the
    // steps that only add tables, and leaves the registrations' table to the
    // server, whose next start upgrades it. Each step needs the ones before
    // it, so a command takes none after the registrations' (2 to 3).
    const int64_t target = _use == Use::Command && version < 3 ? 2 : SCHEMA_VERSION;
    if (version >= target) {
        _version = version;
        return;
    }
    // The file of an earlier release is upgraded in place, every step in one
    // transaction, from the version found once no other process can write
    // (another may have upgraded it meanwhile).
    exec("BEGIN IMMEDIATE;");
    try {
        const int64_t found = pragma("PRAGMA user_version;");
        if (found < 2) {
            exec(CREATE_ACCOUNTS);
            exec((std::string("INSERT INTO setting (name, value) VALUES ('realm', '") + DEFAULT_REALM + "');")
                     .c_str());
        }
        if (found < 3 && target >= 3) {
            exec(KEEP_OLD_REGISTRATIONS);
            exec(CREATE_SCHEMA);
            exec(MOVE_OLD_REGISTRATIONS);
        }
        if (found < 4 && target >= 4) {
            exec(CREATE_GROUPS_AND_FORWARDS);
        }
        if (found < target) {
            exec(("PRAGMA user_version = " + std::to_string(target) + ";").c_str());
        }
        exec("COMMIT;");
        _version = std::max(found, target);
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

void RegistryStore::readRealm() {
    sqlite3_stmt* statement = nullptr;
    int status = sqlite3_prepare_v2(_db, "SELECT value FROM setting WHERE name = 'realm';", -1, &statement, nullptr);
    if (status == SQLITE_OK) {
        status = sqlite3_step(statement);
    }
    const auto* value = status == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
    _realm = value ? reinterpret_cast<const char*>(value) : "";
    sqlite3_finalize(statement);
    // The realm is written into every challenge between quotes.
    if (_realm.empty() || _realm.find_first_of("\"\\\r\n") != std::string::npos) {
        fail("holds no usable realm for its passwords");
    }
}

int64_t RegistryStore::dataVersion() {
    sqlite3_stmt* statement = nullptr;
    int64_t version = -1;
    if (sqlite3_prepare_v2(_db, "PRAGMA data_version;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

bool RegistryStore::changedElsewhere() {
    if (_db == nullptr) {
        return false;
    }
    const int64_t version = dataVersion();
    if (version == _dataVersion) {
        return false;
    }
    _dataVersion = version;
    return true;
}

std::vector<RegistryStore::Account> RegistryStore::accounts() {
    if (_db == nullptr) {
        fail("is not open");
    }
    std::vector<Account> accounts;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_db, "SELECT number, ha1 FROM account ORDER BY number;", -1, &statement, nullptr) !=
        SQLITE_OK) {
        fail(std::string("cannot be read (") + sqlite3_errmsg(_db) + ")");
    }
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* number = sqlite3_column_text(statement, 0);
        const auto* ha1 = sqlite3_column_text(statement, 1);
        if (number == nullptr || ha1 == nullptr) {
            continue;
        }
        Account account{reinterpret_cast<const char*>(number), reinterpret_cast<const char*>(ha1)};
        if (!account.number.empty() && isHa1(account.ha1)) {
            accounts.push_back(std::move(account));
        }
    }
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) {
        fail(std::string("cannot be read (") + sqlite3_errmsg(_db) + ")");
    }
    return accounts;
}

void RegistryStore::setAccount(const std::string& number, const std::string& ha1) {
    if (!isHa1(ha1)) {
        fail("was given no HA1 digest for " + number);
    }
    if (_db == nullptr) {
        fail("is not open");
    }
    change([&] {
        if (_version >= 4 && isGroup(number)) {
            throw Refused(number + " is a group: a group's number has no password");
        }
        Statement(*this, "INSERT OR REPLACE INTO account (number, ha1) VALUES (?, ?);").bind(1, number).bind(2, ha1).run();
    });
}

bool RegistryStore::removeAccount(const std::string& number) {
    sqlite3_stmt* statement = nullptr;
    int status = sqlite3_prepare_v2(_db, "DELETE FROM account WHERE number = ?;", -1, &statement, nullptr);
    if (status == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, number.data(), static_cast<int>(number.size()), SQLITE_TRANSIENT);
        status = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) {
        fail(std::string("cannot be written (") + sqlite3_errmsg(_db) + ")");
    }
    return sqlite3_changes(_db) > 0;
}

template <class Change>
void RegistryStore::change(Change change) {
    exec("BEGIN IMMEDIATE;");
    try {
        change();
        exec("COMMIT;");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

void RegistryStore::needGroups() const {
    if (_db == nullptr) {
        fail("is not open");
    }
    if (_version < 4) {
        fail("has schema version " + std::to_string(_version) +
             ", without groups and forwards: the server of this release adds them when it starts on the file");
    }
}

bool RegistryStore::isGroup(const std::string& number) {
    return Statement(*this, "SELECT 1 FROM ring_group WHERE number = ?;").bind(1, number).run();
}

std::vector<RegistryStore::Group> RegistryStore::groups() {
    if (_db == nullptr) {
        fail("is not open");
    }
    std::vector<Group> groups;
    if (_version < 4) {
        return groups;
    }
    // A group's rows together, its members in their order; a group without
    // members has no row here.
    Statement rows(*this,
                   "SELECT ring_group.number, in_turn, member FROM ring_group"
                   " JOIN ring_group_member ON ring_group_member.number = ring_group.number"
                   " ORDER BY ring_group.number, position;");
    while (rows.next()) {
        std::string number = rows.text(0);
        if (groups.empty() || groups.back().number != number) {
            groups.push_back(Group{std::move(number), {}, static_cast<int>(rows.number(1))});
        }
        groups.back().members.push_back(rows.text(2));
    }
    // What a hand in the file may still have broken: an empty number, a
    // member that is a group (or the group itself), a group that is a
    // member, a group's number with a password.
    std::set<std::string> numbers;
    std::set<std::string> members;
    for (const Group& group : groups) {
        numbers.insert(group.number);
        members.insert(group.members.begin(), group.members.end());
    }
    std::set<std::string> accounts;
    Statement withPassword(*this, "SELECT number FROM account;");
    while (withPassword.next()) {
        accounts.insert(withPassword.text(0));
    }
    const auto broken = [&](const Group& group) {
        return group.number.empty() || group.inTurnSeconds < 0 || group.inTurnSeconds > MAX_SECONDS ||
               members.count(group.number) > 0 || accounts.count(group.number) > 0 ||
               std::any_of(group.members.begin(), group.members.end(),
                           [&](const std::string& member) { return member.empty() || numbers.count(member) > 0; });
    };
    groups.erase(std::remove_if(groups.begin(), groups.end(), broken), groups.end());
    return groups;
}

std::vector<RegistryStore::Forward> RegistryStore::forwards() {
    if (_db == nullptr) {
        fail("is not open");
    }
    std::vector<Forward> forwards;
    if (_version < 4) {
        return forwards;
    }
    Statement rows(*this,
                   "SELECT number, condition, target, ring_seconds FROM forward ORDER BY number,"
                   " CASE condition WHEN 'always' THEN 0 WHEN 'busy' THEN 1 WHEN 'no-answer' THEN 2 ELSE 3 END;");
    while (rows.next()) {
        Forward forward{rows.text(0), rows.text(1), rows.text(2), static_cast<int>(rows.number(3))};
        const bool known = std::find(std::begin(CONDITIONS), std::end(CONDITIONS), forward.when) != std::end(CONDITIONS);
        const bool wait = forward.when == "no-answer" ? forward.after >= 1 && forward.after <= MAX_SECONDS
                                                      : forward.after == 0;
        if (!forward.number.empty() && !forward.target.empty() && forward.target != forward.number && known && wait) {
            forwards.push_back(std::move(forward));
        }
    }
    return forwards;
}

void RegistryStore::setGroup(const Group& group) {
    needGroups();
    if (group.number.empty()) {
        throw Refused("a group needs a number");
    }
    if (group.members.empty()) {
        throw Refused("group " + group.number + " has no members");
    }
    if (group.inTurnSeconds < 0 || group.inTurnSeconds > MAX_SECONDS) {
        throw Refused("group " + group.number + ": " + std::to_string(group.inTurnSeconds) +
                      " s in turn, not from 1 to 300");
    }
    std::set<std::string> listed;
    for (const std::string& member : group.members) {
        if (member.empty()) {
            throw Refused("group " + group.number + " has a member without a number");
        }
        if (member == group.number) {
            throw Refused("group " + group.number + " cannot be a member of itself");
        }
        if (!listed.insert(member).second) {
            throw Refused("group " + group.number + " lists " + member + " twice");
        }
    }
    change([&] {
        if (Statement(*this, "SELECT 1 FROM account WHERE number = ?;").bind(1, group.number).run()) {
            throw Refused(group.number + " has a password: a group's number has none");
        }
        Statement within(*this, "SELECT number FROM ring_group_member WHERE member = ? ORDER BY number LIMIT 1;");
        if (within.bind(1, group.number).next()) {
            throw Refused(group.number + " is a member of group " + within.text(0) +
                          ": a group cannot be a member of another");
        }
        for (const std::string& member : group.members) {
            if (isGroup(member)) {
                throw Refused(member + " is a group: a group cannot be a member of another");
            }
        }
        Statement(*this, "DELETE FROM ring_group_member WHERE number = ?;").bind(1, group.number).run();
        Statement(*this, "INSERT OR REPLACE INTO ring_group (number, in_turn) VALUES (?, ?);")
            .bind(1, group.number)
            .bind(2, int64_t{group.inTurnSeconds})
            .run();
        Statement member(*this, "INSERT INTO ring_group_member (number, position, member) VALUES (?, ?, ?);");
        for (size_t i = 0; i < group.members.size(); ++i) {
            member.bind(1, group.number).bind(2, static_cast<int64_t>(i)).bind(3, group.members[i]).run();
            member.reset();
        }
    });
}

bool RegistryStore::removeGroup(const std::string& number) {
    if (_db == nullptr) {
        fail("is not open");
    }
    bool removed = false;
    if (_version < 4) {
        return removed;
    }
    change([&] {
        Statement(*this, "DELETE FROM ring_group_member WHERE number = ?;").bind(1, number).run();
        Statement(*this, "DELETE FROM ring_group WHERE number = ?;").bind(1, number).run();
        removed = sqlite3_changes(_db) > 0;
    });
    return removed;
}

void RegistryStore::setForward(const Forward& forward) {
    needGroups();
    if (forward.number.empty() || forward.target.empty()) {
        throw Refused("a forward needs a number and a target");
    }
    if (std::find(std::begin(CONDITIONS), std::end(CONDITIONS), forward.when) == std::end(CONDITIONS)) {
        throw Refused("'" + forward.when + "' is not one of always, busy, no-answer, unavailable");
    }
    if (forward.target == forward.number) {
        throw Refused(forward.number + " cannot be forwarded to itself");
    }
    const bool noAnswer = forward.when == "no-answer";
    if (noAnswer ? forward.after < 0 || forward.after > MAX_SECONDS : forward.after != 0) {
        throw Refused(noAnswer ? "no-answer after " + std::to_string(forward.after) + " s: not from 1 to 300"
                               : "only a no-answer forward waits some seconds first");
    }
    change([&] {
        Statement put(*this, "INSERT OR REPLACE INTO forward (number, condition, target, ring_seconds)"
                             " VALUES (?, ?, ?, ?);");
        put.bind(1, forward.number).bind(2, forward.when).bind(3, forward.target);
        if (noAnswer) {
            put.bind(4, int64_t{forward.after == 0 ? DEFAULT_NO_ANSWER_SECONDS : forward.after});
        } else {
            put.bindNull(4);
        }
        put.run();
    });
}

bool RegistryStore::removeForwards(const std::string& number) {
    if (_db == nullptr) {
        fail("is not open");
    }
    bool removed = false;
    if (_version < 4) {
        return removed;
    }
    change([&] {
        Statement(*this, "DELETE FROM forward WHERE number = ?;").bind(1, number).run();
        removed = sqlite3_changes(_db) > 0;
    });
    return removed;
}

void RegistryStore::prepare() {
    const auto make = [this](const char* sql, sqlite3_stmt** statement) {
        if (sqlite3_prepare_v2(_db, sql, -1, statement, nullptr) != SQLITE_OK) {
            fail(std::string("does not hold the registry table this program writes (") + sqlite3_errmsg(_db) +
                 ")");
        }
    };
    make("INSERT OR REPLACE INTO registration (number, address, port, instance, expires, server_address) "
         "VALUES (?, ?, ?, ?, ?, ?);",
         &_put);
    make("DELETE FROM registration WHERE number = ?;", &_remove);
    make("DELETE FROM registration WHERE number = ? AND address = ? AND port = ?;", &_removeDevice);
    make("UPDATE registration SET expires = ? WHERE number = ? AND address = ? AND port = ?;", &_update);
}

void RegistryStore::close() noexcept {
    for (sqlite3_stmt** statement : {&_put, &_remove, &_removeDevice, &_update}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (_db != nullptr) {
        sqlite3_close(_db);
        _db = nullptr;
    }
}

void RegistryStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errmsg(_db);
        sqlite3_free(message);
        if ((sqlite3_errcode(_db) & 0xff) == SQLITE_NOTADB) {
            fail("is not an SQLite database");
        }
        fail("cannot be written (" + reason + ")");
    }
}

void RegistryStore::fail(const std::string& reason) const {
    throw Error("registry " + _path + ": " + reason);
}

bool RegistryStore::sameFile() const {
    struct stat info {};
    return ::stat(_path.c_str(), &info) == 0 && info.st_dev == _device && info.st_ino == _inode;
}

void RegistryStore::step(sqlite3_stmt* statement) {
    const int status = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (status != SQLITE_DONE) {
        fail(std::string("cannot be written (") + sqlite3_errmsg(_db) + ")");
    }
}

void RegistryStore::bindRow(const Row& row) {
    const std::string address = ipText(row.address.sin_addr);
    sqlite3_bind_text(_put, 1, row.number.data(), static_cast<int>(row.number.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(_put, 2, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(_put, 3, ntohs(row.address.sin_port));
    if (row.instance.empty()) {
        sqlite3_bind_null(_put, 4);
    } else {
        sqlite3_bind_text(_put, 4, row.instance.data(), static_cast<int>(row.instance.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(_put, 5, row.expires);
    if (row.local.s_addr == htonl(INADDR_ANY)) {
        sqlite3_bind_null(_put, 6);
    } else {
        const std::string text = ipText(row.local);
        sqlite3_bind_text(_put, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
}

void RegistryStore::bindDevice(sqlite3_stmt* statement, int first, const Device& device) {
    const std::string address = ipText(device.address.sin_addr);
    sqlite3_bind_text(statement, first, device.number.data(), static_cast<int>(device.number.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, first + 1, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, first + 2, ntohs(device.address.sin_port));
}

template <class Write>
bool RegistryStore::transaction(Write write) {
    try {
        if (_db == nullptr) {
            fail("is not open");
        }
        if (!sameFile()) {
            fail("was removed or replaced");
        }
        exec("BEGIN IMMEDIATE;");
        try {
            write();
            exec("COMMIT;");
        } catch (...) {
            sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
            throw;
        }
        return true;
    } catch (const Error& error) {
        // One line for a run of failures: the next one comes after a
        // rewrite has succeeded.
        if (!_failed) {
            writeErrorLine(std::string(error.what()) +
                           "; the registrations are kept in memory and written again with the next change");
        }
        _failed = true;
        return false;
    }
}

bool RegistryStore::put(const Row& row) {
    return transaction([&] {
        bindRow(row);
        step(_put);
    });
}

bool RegistryStore::move(const Device& from, const Row& row) {
    return transaction([&] {
        bindDevice(_removeDevice, 1, from);
        step(_removeDevice);
        bindRow(row);
        step(_put);
    });
}

bool RegistryStore::removeDevices(const std::vector<Device>& devices) {
    return transaction([&] {
        for (const Device& device : devices) {
            bindDevice(_removeDevice, 1, device);
            step(_removeDevice);
        }
    });
}

bool RegistryStore::remove(const std::vector<std::string>& numbers) {
    return transaction([&] {
        for (const std::string& number : numbers) {
            sqlite3_bind_text(_remove, 1, number.data(), static_cast<int>(number.size()), SQLITE_TRANSIENT);
            step(_remove);
        }
    });
}

bool RegistryStore::updateEnds(const std::vector<std::pair<Device, int64_t>>& ends) {
    return transaction([&] {
        for (const auto& [device, expires] : ends) {
            sqlite3_bind_int64(_update, 1, expires);
            bindDevice(_update, 2, device);
            step(_update);
        }
    });
}

bool RegistryStore::rewrite(const std::vector<Row>& rows) {
    if (_db == nullptr || !sameFile()) {
        // The file is gone (or another took its place): a new one at the path.
        close();
        try {
            struct stat info {};
            open(::stat(_path.c_str(), &info) != 0);
            readRealm();
            prepare();
            // Another file: its accounts are read again at the next look.
            _dataVersion = -1;
        } catch (const Error& error) {
            close();
            if (!_failed) {
                writeErrorLine(error.what());
            }
            _failed = true;
            return false;
        }
    }
    const bool written = transaction([&] {
        exec("DELETE FROM registration;");
        for (const Row& row : rows) {
            bindRow(row);
            step(_put);
        }
    });
    if (written) {
        _failed = false;
    }
    return written;
}

}  // namespace KORVALIN::VOIP::SIP
