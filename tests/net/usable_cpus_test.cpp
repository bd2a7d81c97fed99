// The pool is sized by the CPUs the process may use: a cgroup's cpu.max
// line read as the CPUs it allows, and the affinity mask honoured.
#include "net/usable_cpus.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string_view>

namespace {

namespace net = platform::net;

TEST(UsableCpus, ACgroupQuotaIsReadAsTheCpusItAllowsRoundedUp)
{
    const struct {
        std::string_view line;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000", 2u},
        {"50000 100000", 1u},
        {"1 100000", 1u},
        {"800000 100000\n", 8u},
        {"", std::nullopt},
        {"100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"-5 100000", std::nullopt},
        {"abc 100000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::cpu_quota(c.line), c.cpus) << '"' << c.line << '"';
    }
}

TEST(UsableCpus, NeverMoreThanTheAffinityMaskAllows)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&mask));
    EXPECT_GE(net::usable_cpus(), 1u);
    EXPECT_LE(net::usable_cpus(), allowed);

    // Narrowed to one CPU, the process may use one.
    int first = 0;
    while (!CPU_ISSET(first, &mask)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = net::usable_cpus();
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(narrowed, 1u);
}

}  // namespace
