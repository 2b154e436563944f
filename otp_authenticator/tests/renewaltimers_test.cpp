/*
 * Checks that RenewalTimers lists its timers by due time and gives freed ids out again.
 */
#include "otp/renewaltimers.h"

#include <gmock/gmock.h>

namespace Corvane::Ravimore {
namespace {

using std::chrono::days;

TEST(RenewalTimers, StayInOrderOfDueTimeAndReuseTheLatestFreedId) {
    RenewalTimers timers;
    for (const int period : {1, 2, 3}) timers.add(days(period));
    EXPECT_TRUE(timers.remove(0));
    EXPECT_TRUE(timers.remove(2));
    EXPECT_FALSE(timers.remove(2));

    // Ids 0 to 2 were given and 0, then 2, freed; so 2 returns first, then 0, then a new 3.
    EXPECT_EQ(timers.add(days(400)), 2);
    EXPECT_EQ(timers.add(days(30)), 0);
    EXPECT_EQ(timers.add(days(1)), 3);

    std::vector<std::int32_t> ids;
    for (const auto& timer : timers.pending()) ids.push_back(timer.id);
    EXPECT_THAT(ids, testing::ElementsAre(3, 1, 0, 2));
}

}  // namespace
}  // namespace Corvane::Ravimore
