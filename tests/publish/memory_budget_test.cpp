/*
 * Checks that MemoryBudget admits a job while the bytes held and its own stay within the limit,
 * and an oversized one when nothing is held; admits only asks, take and give change the total.
 */
#include "memory_budget.h"

#include <gtest/gtest.h>

namespace ostmere {
namespace {

TEST(MemoryBudget, JobsRunSideBySideOnlyWhileTheirBytesFitTogether) {
    MemoryBudget budget(100);
    EXPECT_TRUE(budget.admits(100));
    budget.take(60);
    EXPECT_TRUE(budget.admits(40));
    EXPECT_FALSE(budget.admits(41));
    budget.give(60);
    EXPECT_TRUE(budget.admits(100));
}

TEST(MemoryBudget, AJobLargerThanTheLimitRunsAloneAndNothingJoinsIt) {
    MemoryBudget budget(100);
    EXPECT_TRUE(budget.admits(150));
    budget.take(150);
    EXPECT_FALSE(budget.admits(1));
    budget.give(150);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(budget.admits(1));
}

}  // namespace
}  // namespace ostmere
