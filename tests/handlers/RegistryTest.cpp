// The registry's order of ends against a plain model: after any mix of
// registrations, refreshes, moves and removals, the registrations that lapse
// at each moment are exactly those whose end has come, earliest first.

#include "korvalin/voip/sip/Registry.h"

#include "Sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using KORVALIN::VOIP::SIP::SipClient;
using KORVALIN::VOIP::SIP::SipRegistry;
using std::chrono::seconds;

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

}  // namespace
