/*
 * Lets eight threads race for the first call of running_executable_path() and checks that they all
 * got the same object, holding this program's path.
 */
#include "platform/executable_path.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostmere {
namespace {

TEST(ExecutablePath, IsTheCanonicalPathOfThisProgramComputedOnce) {
    std::vector<const std::optional<std::filesystem::path>*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, and the vector keeps its size, so no lock is needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &running_executable_path(); });
    for (auto& thread : threads) thread.join();

    const auto& path = running_executable_path();
    ASSERT_TRUE(path.has_value());
    for (const auto* slot : seen) EXPECT_EQ(slot, &path);
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_EQ(path->filename(), "executable_path_test");
}

}  // namespace
}  // namespace ostmere
