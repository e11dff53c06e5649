// The registry's order of ends against a plain model: after any mix of
// registrations, refreshes, moves and removals, the registrations that lapse
// at each moment are exactly those whose end has come, earliest first; the
// same for numbers with several devices, each with its own end. Then the
// devices of one number one case at a time, and the registry in its file:
// every device back after a restart, a write of one device touching its row
// alone, and the files of earlier versions upgraded in place.

#include "korvalin/voip/sip/Registry.h"

#include "Sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using KORVALIN::VOIP::SIP::RegistryStore;
using KORVALIN::VOIP::SIP::SipClient;
using KORVALIN::VOIP::SIP::SipRegistry;
using std::chrono::seconds;
using Steps = SipRegistry::Steps;

std::shared_ptr<SipClient> phone(const std::string& number, uint16_t port, const std::string& instance = "") {
    return std::make_shared<SipClient>(number, korvalin_test::udpAddress(port), instance);
}

uint16_t portOf(const SipRegistry::Entry& device) { return ntohs(device.client->address().sin_port); }

std::vector<uint16_t> portsOf(const SipRegistry::Devices& devices) {
    std::vector<uint16_t> ports;
    for (const SipRegistry::Entry* device : devices) {
        ports.push_back(portOf(*device));
    }
    return ports;
}

TEST(RegistryTest, LapsesMatchAPlainModelThroughRandomChanges) {
    std::chrono::steady_clock::time_point now{};
    SipRegistry registry([&now] { return now; });
    std::map<std::string, SipRegistry::Steps> model;  // number -> end
    std::mt19937 random(20261215);
    const auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    for (int step = 0; step < 20000; ++step) {
        const std::string number = std::to_string(100 + pick(300));
        const uint64_t lifetime = static_cast<uint64_t>(1 + pick(120));
        const bool registered = model.count(number) != 0;
        ASSERT_EQ(registered, registry.find(number) != nullptr) << number << " at step " << step;
        switch (pick(5)) {
            case 0:
            case 1:
                if (!registered) {
                    registry.add(std::make_shared<SipClient>(number, korvalin_test::udpAddress(5070)),
                                 registry.endAfter(lifetime));
                } else {
                    registry.renew(number, registry.endAfter(lifetime));
                }
                model[number] = registry.endAfter(lifetime);
                break;
            case 2:
                if (registered) {
                    registry.replace(std::make_shared<SipClient>(number, korvalin_test::udpAddress(5071)),
                                     registry.endAfter(lifetime));
                    model[number] = registry.endAfter(lifetime);
                    ASSERT_EQ(5071, ntohs(registry.find(number)->client->address().sin_port));
                }
                break;
            case 3:
                registry.remove(number);
                model.erase(number);
                break;
            default: {
                now += std::chrono::milliseconds(pick(3000));
                std::vector<std::pair<SipRegistry::Steps, std::string>> lapsed;
                registry.expire([&](const std::shared_ptr<SipClient>& client) {
                    // Removed before it is handed over.
                    EXPECT_EQ(nullptr, registry.find(client->number()));
                    lapsed.emplace_back(model.at(client->number()), client->number());
                });
                using Lapses = std::multiset<std::pair<SipRegistry::Steps, std::string>>;
                Lapses due;
                for (auto it = model.begin(); it != model.end();) {
                    if (it->second <= registry.now()) {
                        due.emplace(it->second, it->first);
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
                ASSERT_EQ(due.size(), lapsed.size()) << "at step " << step;
                for (size_t i = 1; i < lapsed.size(); ++i) {
                    ASSERT_LE(lapsed[i - 1].first, lapsed[i].first) << "not earliest first at step " << step;
                }
                ASSERT_EQ(due, Lapses(lapsed.begin(), lapsed.end())) << "at step " << step;
            }
        }
        ASSERT_EQ(model.size(), registry.size());
    }
}

TEST(RegistryTest, EndsAreRoundedUpToAQuarterSecondAndSaturate) {
    std::chrono::steady_clock::time_point now{};
    SipRegistry registry([&now] { return now; });
    now += std::chrono::milliseconds(1500);
    EXPECT_EQ(6u, registry.now());
    // 1.5 s + 5 s ends at 6.5 s: 26 quarter seconds.
    EXPECT_EQ(26u, registry.endAfter(5));
    now += std::chrono::milliseconds(100);
    // 1.6 s + 5 s ends at 6.75 s, never earlier than 6.6 s, and less than a
    // second after it.
    EXPECT_EQ(6u, registry.now());
    EXPECT_EQ(27u, registry.endAfter(5));
    EXPECT_EQ(7u + 4000u, registry.endAfter(1000));
    EXPECT_EQ(SipRegistry::NEVER, registry.endAfter(UINT32_MAX));
    EXPECT_EQ(SipRegistry::NEVER, registry.endAfter(UINT32_MAX / 4));
    EXPECT_EQ(7u + 4u * 1000000000u, registry.endAfter(1000000000));
    // Beyond 34 years the clock stands still, short of an end that never comes.
    now += std::chrono::hours(24 * 365 * 40);
    EXPECT_EQ(SipRegistry::NEVER - 1, registry.now());
}

// The same against a model of devices: numbers gain devices (and at
// MAX_DEVICES lose the one refreshed longest ago), renew, move and lose them
// one at a time or all at once, and lapse. Each number's devices stay in the
// order they were added, find gives the one refreshed last, and what lapses
// is exactly what is due, earliest first, with the devices its number has
// left counted down.
TEST(RegistryTest, DevicesMatchAPlainModelThroughRandomChanges) {
    std::chrono::steady_clock::time_point now{};
    SipRegistry registry([&now] { return now; });
    struct Device {
        uint16_t port;
        Steps end;
        Steps refreshed;
    };
    std::map<std::string, std::vector<Device>> model;  // number -> devices in the order added
    std::mt19937 random(20270104);
    const auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const auto portFree = [&model](const std::string& number, uint16_t port) {
        const auto& devices = model[number];
        return std::none_of(devices.begin(), devices.end(), [port](const Device& d) { return d.port == port; });
    };
    size_t drops = 0;
    size_t countdowns = 0;

    for (int step = 0; step < 20000; ++step) {
        // Few numbers, so that some fill up.
        const std::string number = std::to_string(100 + pick(6));
        const Steps end = registry.endAfter(static_cast<uint64_t>(1 + pick(120)));
        auto& devices = model[number];
        const SipRegistry::Devices listed = registry.devices(number);
        ASSERT_EQ(devices.size(), listed.size()) << number << " at step " << step;
        const int which = devices.empty() ? 0 : pick(static_cast<int>(devices.size()));
        switch (pick(8)) {
            case 0:
            case 1:
            case 2: {
                const auto port = static_cast<uint16_t>(5000 + pick(16));
                if (!portFree(number, port)) {
                    break;
                }
                const auto dropped = registry.addDevice(phone(number, port), end);
                if (devices.size() == SipRegistry::MAX_DEVICES) {
                    // The one refreshed longest ago; of a tie, the one added first.
                    const auto oldest = std::min_element(devices.begin(), devices.end(),
                        [](const Device& a, const Device& b) { return a.refreshed < b.refreshed; });
                    ASSERT_NE(nullptr, dropped) << "at step " << step;
                    ASSERT_EQ(oldest->port, ntohs(dropped->address().sin_port)) << "at step " << step;
                    devices.erase(oldest);
                    ++drops;
                } else {
                    ASSERT_EQ(nullptr, dropped) << "at step " << step;
                }
                devices.push_back(Device{port, end, registry.now()});
                break;
            }
            case 3:
                if (!devices.empty()) {
                    registry.renew(*listed[which], end);
                    devices[which].end = end;
                    devices[which].refreshed = registry.now();
                }
                break;
            case 4:
                if (!devices.empty()) {
                    const auto port = static_cast<uint16_t>(5000 + pick(16));
                    if (port == devices[which].port || portFree(number, port)) {
                        registry.replaceDevice(*listed[which], phone(number, port), end);
                        devices[which] = Device{port, end, registry.now()};
                        ASSERT_EQ(listed[which], registry.devices(number)[which]) << "the entry moved";
                    }
                }
                break;
            case 5:
                if (!devices.empty()) {
                    ASSERT_EQ(devices.size() - 1, registry.removeDevice(*listed[which]));
                    devices.erase(devices.begin() + which);
                }
                break;
            case 6:
                if (pick(4) == 0) {
                    registry.remove(number);
                    devices.clear();
                }
                break;
            default: {
                now += std::chrono::milliseconds(pick(3000));
                std::vector<std::tuple<Steps, std::string, uint16_t, size_t>> lapsed;
                registry.expire([&](const std::shared_ptr<SipClient>& client, size_t remaining) {
                    const uint16_t port = ntohs(client->address().sin_port);
                    // Removed before it is handed over.
                    EXPECT_EQ(nullptr, registry.findDevice(client->number(), client->address()));
                    const auto& had = model.at(client->number());
                    const auto it = std::find_if(had.begin(), had.end(), [port](const Device& d) { return d.port == port; });
                    lapsed.emplace_back(it == had.end() ? 0 : it->end, client->number(), port, remaining);
                });
                std::set<std::tuple<Steps, std::string, uint16_t>> due;
                for (auto& [n, ds] : model) {
                    for (const Device& d : ds) {
                        if (d.end <= registry.now()) {
                            due.emplace(d.end, n, d.port);
                        }
                    }
                }
                ASSERT_EQ(due.size(), lapsed.size()) << "at step " << step;
                std::set<std::tuple<Steps, std::string, uint16_t>> got;
                for (size_t i = 0; i < lapsed.size(); ++i) {
                    const auto& [lapsedEnd, n, port, remaining] = lapsed[i];
                    ASSERT_TRUE(i == 0 || std::get<0>(lapsed[i - 1]) <= lapsedEnd) << "not earliest first at step " << step;
                    got.emplace(lapsedEnd, n, port);
                    auto& ds = model.at(n);
                    ds.erase(std::find_if(ds.begin(), ds.end(), [p = port](const Device& d) { return d.port == p; }));
                    ASSERT_EQ(ds.size(), remaining) << n << " at step " << step;
                    countdowns += remaining > 0 ? 1 : 0;
                }
                ASSERT_EQ(due, got) << "at step " << step;
            }
        }
        for (auto it = model.begin(); it != model.end();) {
            it = it->second.empty() ? model.erase(it) : std::next(it);
        }
        // Numbers, devices, and this number's devices in the order added.
        size_t total = 0;
        for (const auto& node : model) {
            total += node.second.size();
        }
        ASSERT_EQ(model.size(), registry.size()) << "at step " << step;
        ASSERT_EQ(total, registry.deviceTotal()) << "at step " << step;
        const auto& after = model.count(number) ? model.at(number) : std::vector<Device>{};
        std::vector<uint16_t> ports;
        for (const Device& d : after) {
            ports.push_back(d.port);
        }
        ASSERT_EQ(ports, portsOf(registry.devices(number))) << number << " at step " << step;
        ASSERT_EQ(after.size(), registry.deviceCount(number));
        const SipRegistry::Entry* found = registry.find(number);
        if (after.empty()) {
            ASSERT_EQ(nullptr, found);
        } else {
            // Refreshed last; of a tie, the one added last.
            const auto latest = std::max_element(after.rbegin(), after.rend(),
                [](const Device& a, const Device& b) { return a.refreshed < b.refreshed; });
            ASSERT_NE(nullptr, found);
            ASSERT_EQ(latest->port, portOf(*found)) << number << " at step " << step;
        }
    }
    // The run went through the cases that matter.
    EXPECT_GT(drops, 0u);
    EXPECT_GT(countdowns, 0u);
}

// One number's devices, case by case, on a clock the test moves.
class RegistryDevicesTest : public ::testing::Test {
protected:
    // Each device's client: held by the registry alone unless a test keeps it.
    const SipRegistry::Entry& add(uint16_t port, uint64_t lifetime, const std::string& number = "100") {
        EXPECT_EQ(nullptr, registry.addDevice(phone(number, port), registry.endAfter(lifetime)));
        const SipRegistry::Entry* device = registry.findDevice(number, korvalin_test::udpAddress(port));
        if (device == nullptr) {
            throw std::runtime_error(number + " has no device at " + std::to_string(port));
        }
        return *device;
    }

    // What lapses now: "number:port/left" each, in the order handed over.
    std::vector<std::string> lapse(seconds after) {
        now += after;
        std::vector<std::string> lapsed;
        registry.expire([&lapsed](const std::shared_ptr<SipClient>& client, size_t remaining) {
            lapsed.push_back(client->number() + ":" + std::to_string(ntohs(client->address().sin_port)) + "/" +
                             std::to_string(remaining));
        });
        return lapsed;
    }

    std::chrono::steady_clock::time_point now{};
    SipRegistry registry{[this] { return now; }};
};

TEST_F(RegistryDevicesTest, EachDeviceLapsesAtItsOwnEnd) {
    const SipRegistry::Entry& desk = add(5060, 60);
    add(5070, 10);
    add(5080, 30);
    add(5060, 20, "200");
    EXPECT_EQ(2u, registry.size());
    EXPECT_EQ(4u, registry.deviceTotal());
    EXPECT_EQ(3u, registry.deviceCount("100"));
    EXPECT_EQ((std::vector<uint16_t>{5060, 5070, 5080}), portsOf(registry.devices("100")));

    EXPECT_EQ(std::vector<std::string>{"100:5070/2"}, lapse(seconds(10)));
    EXPECT_EQ((std::vector<uint16_t>{5060, 5080}), portsOf(registry.devices("100")));
    EXPECT_EQ(std::vector<std::string>{"200:5060/0"}, lapse(seconds(10)));
    EXPECT_EQ(nullptr, registry.find("200"));
    EXPECT_EQ(std::vector<std::string>{"100:5080/1"}, lapse(seconds(10)));
    EXPECT_EQ(&desk, registry.find("100"));
    EXPECT_EQ(std::vector<std::string>{}, lapse(seconds(29)));
    EXPECT_EQ(std::vector<std::string>{"100:5060/0"}, lapse(seconds(1)));
    EXPECT_EQ(nullptr, registry.find("100"));
    EXPECT_EQ(0u, registry.size());
    EXPECT_EQ(0u, registry.deviceTotal());
}

TEST_F(RegistryDevicesTest, DevicesThatLapseTogetherCountDownToTheLast) {
    add(5060, 10);
    add(5070, 10);
    add(5080, 10);
    // In whatever order the ends tie: each one once, the count down to 0.
    const std::vector<std::string> lapsed = lapse(seconds(10));
    ASSERT_EQ(3u, lapsed.size());
    std::set<std::string> ports;
    for (size_t i = 0; i < lapsed.size(); ++i) {
        ports.insert(lapsed[i].substr(0, lapsed[i].find('/')));
        EXPECT_EQ("/" + std::to_string(2 - i), lapsed[i].substr(lapsed[i].find('/'))) << lapsed[i];
    }
    EXPECT_EQ((std::set<std::string>{"100:5060", "100:5070", "100:5080"}), ports);
    // The one-client callback still hands over every device.
    add(5060, 10, "300");
    add(5070, 10, "300");
    now += seconds(10);
    std::multiset<std::string> handed;
    registry.expire([&handed](const std::shared_ptr<SipClient>& client) {
        handed.insert(client->number() + ":" + std::to_string(ntohs(client->address().sin_port)));
    });
    EXPECT_EQ((std::multiset<std::string>{"300:5060", "300:5070"}), handed);
}

// The device removed first is the first one added, whose client's number the
// table's key views: the number must still be found by a copy of its number
// once that client is gone (under AddressSanitizer, a key left viewing it
// fails here).
TEST_F(RegistryDevicesTest, RemovingOneDeviceKeepsTheOthersWhereTheyAre) {
    const SipRegistry::Entry& first = add(5060, 60);
    const SipRegistry::Entry& second = add(5070, 40);
    const SipRegistry::Entry& third = add(5080, 50);
    EXPECT_EQ(2u, registry.removeDevice(first));
    const std::string number = "100";
    ASSERT_EQ(2u, registry.deviceCount(number));
    const SipRegistry::Devices left = registry.devices(number);
    EXPECT_EQ(&second, left[0]);
    EXPECT_EQ(&third, left[1]);
    EXPECT_EQ(5070, portOf(second));
    EXPECT_EQ(nullptr, registry.findDevice(number, korvalin_test::udpAddress(5060)));
    EXPECT_EQ(1u, registry.removeDevice(third));
    EXPECT_EQ(&second, registry.find(number));
    EXPECT_EQ(1u, registry.size());
    // The order lost both: the one left lapses at its own end, nothing else.
    EXPECT_EQ(std::vector<std::string>{}, lapse(seconds(39)));
    EXPECT_EQ(std::vector<std::string>{"100:5070/0"}, lapse(seconds(30)));
}

TEST_F(RegistryDevicesTest, RemovingTheNumberEndsEveryDevice) {
    add(5060, 60);
    add(5070, 10);
    add(5080, 30);
    add(5060, 20, "200");
    registry.remove("100");
    EXPECT_EQ(nullptr, registry.find("100"));
    EXPECT_EQ(0u, registry.deviceCount("100"));
    EXPECT_TRUE(registry.devices("100").empty());
    EXPECT_EQ(1u, registry.size());
    EXPECT_EQ(1u, registry.deviceTotal());
    EXPECT_EQ(std::vector<std::string>{"200:5060/0"}, lapse(seconds(60)));
}

TEST_F(RegistryDevicesTest, TheFullNumberLosesTheDeviceRefreshedLongestAgo) {
    std::vector<const SipRegistry::Entry*> devices;
    for (uint16_t i = 0; i < SipRegistry::MAX_DEVICES; ++i) {
        devices.push_back(&add(static_cast<uint16_t>(5060 + i), 3600));
        now += seconds(1);
    }
    // The first, refreshed now, is the latest; the second the oldest.
    registry.renew(*devices[0], registry.endAfter(3600));
    EXPECT_EQ(devices[0], registry.find("100"));
    EXPECT_EQ(devices[1], registry.refreshedLongestAgo("100"));
    const auto dropped = registry.addDevice(phone("100", 6000), registry.endAfter(3600));
    ASSERT_NE(nullptr, dropped);
    EXPECT_EQ(5061, ntohs(dropped->address().sin_port));
    EXPECT_EQ(SipRegistry::MAX_DEVICES, registry.deviceCount("100"));
    EXPECT_EQ(SipRegistry::MAX_DEVICES, registry.deviceTotal());
    EXPECT_EQ(devices[2], registry.refreshedLongestAgo("100"));
    const std::vector<uint16_t> ports = portsOf(registry.devices("100"));
    EXPECT_EQ(5060, ports.front());
    EXPECT_EQ(6000, ports.back());
    EXPECT_EQ(ports.end(), std::find(ports.begin(), ports.end(), 5061));
    // The newest device is refreshed last.
    EXPECT_EQ(6000, portOf(*registry.find("100")));
}

TEST_F(RegistryDevicesTest, AReplacedDeviceKeepsItsEntryAndItsPlaceAmongTheOthers) {
    const SipRegistry::Entry& first = add(5060, 60);
    const SipRegistry::Entry& second = add(5070, 60);
    add(5080, 60);
    registry.replaceDevice(second, phone("100", 5090, "<urn:uuid:soft>"), registry.endAfter(5));
    EXPECT_EQ((std::vector<uint16_t>{5060, 5090, 5080}), portsOf(registry.devices("100")));
    EXPECT_EQ(&second, registry.findDevice("100", korvalin_test::udpAddress(5090)));
    EXPECT_EQ("<urn:uuid:soft>", second.client->instance());
    EXPECT_EQ(nullptr, registry.findDevice("100", korvalin_test::udpAddress(5070)));
    // The first device's client, whose number the key viewed, goes.
    now += seconds(1);
    registry.replaceDevice(first, phone("100", 5061), registry.endAfter(60));
    EXPECT_EQ(&first, registry.findDevice(std::string("100"), korvalin_test::udpAddress(5061)));
    // The moved end counts: the replaced one lapses first.
    EXPECT_EQ(std::vector<std::string>{}, lapse(seconds(3)));
    EXPECT_EQ(std::vector<std::string>{"100:5090/2"}, lapse(seconds(1)));
    // replace() moves the device find gives, the one refreshed last.
    EXPECT_EQ(&first, registry.find("100"));
    registry.replace(phone("100", 5062), registry.endAfter(60));
    EXPECT_EQ((std::vector<uint16_t>{5062, 5080}), portsOf(registry.devices("100")));
}

TEST_F(RegistryDevicesTest, FindGivesTheDeviceRefreshedLast) {
    const SipRegistry::Entry& desk = add(5060, 60);
    const SipRegistry::Entry& soft = add(5070, 60);
    // Both in the same step: the one added last.
    EXPECT_EQ(&soft, registry.find("100"));
    EXPECT_EQ(&desk, registry.refreshedLongestAgo("100"));
    now += seconds(1);
    registry.renew(desk, registry.endAfter(60));
    EXPECT_EQ(&desk, registry.find("100"));
    EXPECT_EQ(&soft, registry.refreshedLongestAgo("100"));
    // renew(number) renews that one.
    now += seconds(1);
    registry.renew("100", registry.endAfter(5));
    EXPECT_EQ(std::vector<std::string>{"100:5060/1"}, lapse(seconds(5)));
}

TEST_F(RegistryDevicesTest, MisusesAreRefusedAndChangeNothing) {
    const SipRegistry::Entry& desk = add(5060, 60);
    add(5070, 60);
    add(5060, 60, "200");
    const struct {
        const char* name;
        std::function<void()> misuse;
    } cases[] = {
        {"add of a registered number", [&] { registry.add(phone("100", 5090), registry.endAfter(60)); }},
        {"a second device at one address", [&] { registry.addDevice(phone("100", 5070), registry.endAfter(60)); }},
        {"a device moved onto another's address",
         [&] { registry.replaceDevice(desk, phone("100", 5070), registry.endAfter(60)); }},
        {"a device given another number's client",
         [&] { registry.replaceDevice(desk, phone("200", 5090), registry.endAfter(60)); }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.misuse(), std::logic_error) << c.name;
        EXPECT_EQ((std::vector<uint16_t>{5060, 5070}), portsOf(registry.devices("100"))) << c.name;
        EXPECT_EQ(std::vector<uint16_t>{5060}, portsOf(registry.devices("200"))) << c.name;
        EXPECT_EQ(3u, registry.deviceTotal()) << c.name;
    }
}

// The registry in its file, with a clock the test moves for the lifetimes
// (the file's ends are on the wall clock).
class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/korvalin-registry-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override {
        registry.reset();
        std::filesystem::remove_all(folder);
    }

    std::string file() const { return folder + "/registry.db"; }

    // A new registry on the file, as at a start; returns what it restored.
    size_t open(size_t room = 100) {
        registry.reset();
        registry = std::make_unique<SipRegistry>([this] { return now; }, 0,
                                                 std::make_unique<RegistryStore>(file(), RegistryStore::wallClockNow()));
        return registry->restore(room);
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

    // number|port|instance of every registration row, in key order.
    std::vector<std::string> registrations() {
        return rows("SELECT number, port, instance FROM registration ORDER BY number, address, port;");
    }

    const SipRegistry::Entry& device(const std::string& number, uint16_t port) {
        const SipRegistry::Entry* found = registry->findDevice(number, korvalin_test::udpAddress(port));
        if (found == nullptr) {
            throw std::runtime_error(number + " has no device at " + std::to_string(port));
        }
        return *found;
    }

    std::string folder;
    std::chrono::steady_clock::time_point now{};
    std::unique_ptr<SipRegistry> registry;
};

TEST_F(RegistryStoreTest, EveryDeviceComesBackAfterARestart) {
    ASSERT_EQ(0u, open());
    registry->add(phone("100", 5060, "<urn:uuid:desk>"), registry->endAfter(600));
    registry->addDevice(phone("100", 5070), registry->endAfter(1200));
    registry->addDevice(phone("100", 5080), registry->endAfter(1800));
    registry->add(phone("200", 5060), registry->endAfter(60));
    registry->replaceDevice(device("100", 5070), phone("100", 5071), registry->endAfter(2400));
    registry->removeDevice(device("100", 5080));
    registry->addDevice(phone("100", 5090), registry->endAfter(3000));
    // A refresh of one device, written with the next saveRefreshes.
    registry->renew(device("200", 5060), registry->endAfter(7200));
    registry->saveRefreshes();

    const std::map<std::pair<std::string, uint16_t>, uint64_t> lifetimes = {
        {{"100", 5060}, 600}, {{"100", 5071}, 2400}, {{"100", 5090}, 3000}, {{"200", 5060}, 7200}};
    ASSERT_EQ(4u, open());
    EXPECT_EQ(2u, registry->size());
    EXPECT_EQ((std::vector<uint16_t>{5060, 5071, 5090}), portsOf(registry->devices("100")));
    EXPECT_EQ("<urn:uuid:desk>", device("100", 5060).client->instance());
    for (const auto& [key, lifetime] : lifetimes) {
        // The file keeps whole seconds on the wall clock: within two of the end.
        const Steps expected = registry->endAfter(lifetime);
        EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(device(key.first, key.second).end),
                    2.0 * SipRegistry::STEPS_PER_SECOND)
            << key.first << " at " << key.second;
    }
    // At most `room` numbers, each with all its devices.
    ASSERT_EQ(3u, open(1));
    EXPECT_EQ(1u, registry->size());
    EXPECT_EQ(3u, registry->deviceCount("100"));
}

// A write of one device leaves the rows of the number's other devices as they
// are: each sibling carries a mark the registry never writes.
TEST_F(RegistryStoreTest, AWriteOfOneDeviceTouchesItsRowAlone) {
    ASSERT_EQ(0u, open());
    registry->add(phone("100", 5060), registry->endAfter(600));
    registry->addDevice(phone("100", 5070), registry->endAfter(600));
    registry->addDevice(phone("100", 5080), registry->endAfter(600));
    registry->add(phone("200", 5060), registry->endAfter(600));
    sql("UPDATE registration SET instance = 'mark', expires = expires + 1 WHERE port != 5060 OR number = '200';");
    const std::vector<std::string> marked = rows("SELECT number, port, instance, expires FROM registration"
                                                 " WHERE instance = 'mark' ORDER BY number, port;");
    ASSERT_EQ(3u, marked.size());

    // written: the lifetime left in the written device's row (its end on the
    // wall clock, in whole seconds rounded up), or none to look at.
    const struct {
        const char* name;
        std::function<void()> write;
        std::vector<std::string> after;
        std::string written;
    } cases[] = {
        {"a short refresh", [&] { registry->renew(device("100", 5060), registry->endAfter(2)); },
         {"100|5060|NULL", "100|5070|mark", "100|5080|mark", "200|5060|mark"}, "port = 5060 AND left BETWEEN 1 AND 3"},
        {"a refresh saved", [&] {
             registry->renew(device("100", 5060), registry->endAfter(900));
             registry->saveRefreshes();
         },
         {"100|5060|NULL", "100|5070|mark", "100|5080|mark", "200|5060|mark"},
         "port = 5060 AND left BETWEEN 899 AND 901"},
        {"a move", [&] { registry->replaceDevice(device("100", 5060), phone("100", 5061), registry->endAfter(1200)); },
         {"100|5061|NULL", "100|5070|mark", "100|5080|mark", "200|5060|mark"},
         "port = 5061 AND left BETWEEN 1199 AND 1201"},
        {"another device", [&] { registry->addDevice(phone("100", 5090), registry->endAfter(5)); },
         {"100|5061|NULL", "100|5070|mark", "100|5080|mark", "100|5090|NULL", "200|5060|mark"},
         "port = 5090 AND left BETWEEN 4 AND 6"},
        {"a lapse", [&] {
             now += seconds(5);
             registry->expire([](const std::shared_ptr<SipClient>&, size_t) {});
         },
         {"100|5061|NULL", "100|5070|mark", "100|5080|mark", "200|5060|mark"}, ""},
        {"a removal", [&] { registry->removeDevice(device("100", 5061)); },
         {"100|5070|mark", "100|5080|mark", "200|5060|mark"}, ""},
    };
    for (const auto& c : cases) {
        c.write();
        EXPECT_EQ(c.after, registrations()) << c.name;
        if (!c.written.empty()) {
            const std::string left = std::to_string(RegistryStore::wallClockNow());
            EXPECT_EQ(1u, rows("SELECT 1 FROM (SELECT port, expires - " + left + " AS left FROM registration"
                               " WHERE number = '100') WHERE " + c.written + ";").size())
                << c.name;
        }
        EXPECT_EQ(marked, rows("SELECT number, port, instance, expires FROM registration"
                               " WHERE instance = 'mark' ORDER BY number, port;"))
            << c.name;
    }
    registry->remove("100");
    EXPECT_EQ(std::vector<std::string>{"200|5060|mark"}, registrations());
}

// A file of version 1 (registrations by number) or 2 (and passwords),
// written by an earlier release, becomes the current version at the server's
// start with every registration and password kept, and then takes several
// devices of a number. A command (--add-user beside a running server of that release)
// adds the accounts it needs and leaves the registrations' table alone.
TEST_F(RegistryStoreTest, FilesOfEarlierVersionsAreUpgradedInPlace) {
    const std::string later = std::to_string(RegistryStore::wallClockNow() + 3600);
    const std::string registrations_v1 =
        "CREATE TABLE registration (number TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
        " instance TEXT, expires INTEGER NOT NULL, server_address TEXT) WITHOUT ROWID;"
        "INSERT INTO registration VALUES ('100', '127.0.0.1', 5060, '<urn:uuid:desk>', " + later + ", '127.0.0.2');"
        "INSERT INTO registration VALUES ('200', '127.0.0.1', 5070, NULL, " + later + ", NULL);"
        "PRAGMA application_id = 1263948359;";
    const std::string accounts_v2 =
        "CREATE TABLE account (number TEXT PRIMARY KEY NOT NULL, ha1 TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE setting (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
        "INSERT INTO setting VALUES ('realm', 'lab');"
        "INSERT INTO account VALUES ('100', '0123456789abcdef0123456789abcdef');"
        "INSERT INTO account VALUES ('300', 'fedcba9876543210fedcba9876543210');";
    const struct {
        const char* name;
        std::string make;
        bool commandFirst;
        std::string realm;
        std::vector<std::string> accounts;
    } cases[] = {
        {"version 1", registrations_v1 + "PRAGMA user_version = 1;", false, RegistryStore::DEFAULT_REALM, {}},
        {"version 2", registrations_v1 + accounts_v2 + "PRAGMA user_version = 2;", false, "lab", {"100", "300"}},
        {"version 1, a command first", registrations_v1 + "PRAGMA user_version = 1;", true,
         RegistryStore::DEFAULT_REALM, {}},
        {"version 2, a command first", registrations_v1 + accounts_v2 + "PRAGMA user_version = 2;", true, "lab",
         {"100", "300"}},
    };
    const std::vector<std::string> kept = {"100|5060|<urn:uuid:desk>", "200|5070|NULL"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.reset();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        sql(c.make);
        if (c.commandFirst) {
            {
                RegistryStore command(file(), RegistryStore::wallClockNow(), RegistryStore::Use::Command);
                EXPECT_EQ(2u, command.restored().size());
            }
            EXPECT_EQ(std::vector<std::string>{"2"}, rows("PRAGMA user_version;"));
            EXPECT_EQ(kept, registrations());
            // Still the table of that release: keyed by the number alone.
            EXPECT_EQ(std::vector<std::string>{"number"},
                      rows("SELECT name FROM pragma_table_info('registration') WHERE pk > 0;"));
        }
        ASSERT_EQ(2u, open());
        EXPECT_EQ(std::vector<std::string>{std::to_string(RegistryStore::SCHEMA_VERSION)},
                  rows("PRAGMA user_version;"));
        EXPECT_EQ(kept, registrations());
        EXPECT_EQ(std::vector<std::string>{"127.0.0.2"},
                  rows("SELECT server_address FROM registration WHERE number = '100';"));
        EXPECT_EQ((std::vector<std::string>{"number", "address", "port"}),
                  rows("SELECT name FROM pragma_table_info('registration') WHERE pk > 0 ORDER BY pk;"));
        EXPECT_EQ(c.realm, registry->store()->realm());
        std::vector<std::string> accounts;
        for (const auto& account : registry->store()->accounts()) {
            accounts.push_back(account.number);
        }
        EXPECT_EQ(c.accounts, accounts);
        EXPECT_EQ(std::vector<std::string>{}, rows("SELECT name FROM sqlite_schema WHERE name LIKE '%by_number%';"));
        // Several devices of a number now, in the file and after a restart.
        EXPECT_EQ("<urn:uuid:desk>", device("100", 5060).client->instance());
        registry->addDevice(phone("100", 5061), registry->endAfter(600));
        EXPECT_EQ((std::vector<std::string>{"100|5060|<urn:uuid:desk>", "100|5061|NULL", "200|5070|NULL"}),
                  registrations());
        ASSERT_EQ(3u, open());
        EXPECT_EQ((std::vector<uint16_t>{5060, 5061}), portsOf(registry->devices("100")));
    }
}

}  // namespace
