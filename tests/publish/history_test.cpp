/*
 * Checks the names of history entries and the folder that holds them. Names go through
 * history_name and back through parse_history_name. Then record_in_history adds an entry to a
 * folder that already has some, and list_history must return the entries in order, with
 * unrecognised names apart.
 */
#include "history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t december_16_2026_20_22_33 = 1797452553;
const std::string hex16 = "0123456789abcdef";

TEST(History, NamesCarryTheSequenceTheUtcTimeAndTheManifestHashPrefix) {
    // The sequence 42 is padded to eight digits, and the hash is cut to its first 16.
    const std::string name = history_name(42, december_16_2026_20_22_33, sha256_hex("{}"));
    EXPECT_EQ(name, "00000042-20261216T202233Z-" + sha256_hex("{}").substr(0, 16) + ".json");
    EXPECT_EQ(parse_history_name(name), (HistoryEntry{.name = name, .sequence = 42}));
}

TEST(History, OnlyNamesOfExactlyThatFormAreEntries) {
    // The rows without a remark have a letter in the date, lack both time and hash, or are no
    // entry at all.
    const std::vector<std::string> others = {
        "1-20261216T202233Z-" + hex16 + ".json",              // fewer than eight digits
        "00000001-20261216T202233Z-" + hex16 + ".json.partial",  // a write that did not finish
        "00000001-20261216T202233Z-0123456789ABCDEF.json",    // upper-case hex
        "00000001-20261216T202233-" + hex16 + ".json",        // no Z
        "00000001-20261216T202233Z-" + hex16 + "0.json",      // a longer prefix
        "00000001-2026121xT202233Z-" + hex16 + ".json",
        "00000001.json",
        "notes.txt",
    };
    for (const std::string& name : others) EXPECT_FALSE(parse_history_name(name).has_value()) << name;
}

// The sequence decides the order, compared as a number: a ninth digit sorts
// after eight, and a clock set back does not reorder.
TEST(History, ANewEntryFollowsTheHighestSequenceWhateverTheClockSays) {
    test::TempFolder folder("ostmere-history");
    const fs::path history = folder / "history";
    fs::create_directories(history);
    // As text, 100000000 sorts before 99999999, and its year 2020 lies before 2030, so ordering by
    // text or by time would swap these two. The next sequence is 100000001.
    const std::string ninth = "100000000-20200101T000000Z-" + hex16 + ".json";
    const std::string eighth = "99999999-20301231T235959Z-" + hex16 + ".json";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // record_in_history runs.
    for (const std::string& name : {ninth, eighth, std::string("notes.txt")}) std::ofstream(history / name) << "{}";

    auto name = record_in_history(history, "{\"v\":1}", december_16_2026_20_22_33);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, "100000001-20261216T202233Z-" + sha256_hex("{\"v\":1}").substr(0, 16) + ".json");
    std::ifstream in(history / *name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"v\":1}");

    auto listing = list_history(history);
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> names;
    for (const HistoryEntry& entry : listing->entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{eighth, ninth, *name}));
    EXPECT_EQ(listing->unknown, std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace ostmere
