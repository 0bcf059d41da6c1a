/*
 * Serves a zip from a local test server and checks which bytes at its end are fetched, with which
 * requests, and when the fetch gives up. Each test places a package with `serve_package`, calls
 * `fetch` with that package's length, and compares the result with the returned bytes and the
 * requests the server recorded. The server's script, the limits and the `cancel` flag are what a
 * test varies to push the fetch off its normal path.
 */
#include "updater/bootstrap/package_tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "support/zip_builder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on each run. Random bytes do not shrink when zipped, so the
// entry still takes about its full size in the archive.
std::string incompressible(std::size_t size) {
    std::mt19937_64 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

class PackageTailTest : public ::testing::Test {
protected:
    test::ServedFolder site;
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    const std::string target = "/packages/p.zip";

    // Serves a package of one large entry and `small_entries` more with long
    // names: each adds about 250 bytes to the central directory.
    std::string serve_package(std::size_t small_entries) {
        std::vector<test::ZipEntrySpec> entries{test::file_entry("big.bin", incompressible(600 * 1024))};
        for (std::size_t i = 0; i < small_entries; ++i) {
            // The fixed part of the name is 35 bytes, so a name is 35 + 180 + 1 plus up to 3
            // digits, about 219 bytes. With the 46 fixed bytes of a central directory record, 600
            // entries come to about 155 KiB.
            entries.push_back(test::file_entry("Tessil.app/Contents/Resources/Data/" + std::string(180, 'n') + "/" +
                                                   std::to_string(i),
                                               "x"));
        }
        const fs::path archive = site.temp / "p.zip";
        EXPECT_TRUE(test::write_zip(archive, entries));
        std::string bytes = test::read_file(archive);
        test::write_file(site.served / "packages/p.zip", bytes);
        return bytes;
    }

    std::expected<PackageTail, TailFailure> fetch(std::uint64_t size, PackageTailLimits limits = {}) {
        return fetch_package_tail(PackageTailInputs{
            .client = *client,
            .url = site.server.url(target),
            .size = size,
            .stop = StopFlags{.cancel_requested = cancel},
            .limits = limits,
        });
    }

    // One element for each request, in order. A request without a Range header gives nullopt, so
    // comparing the vector also checks how many requests were made.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> made;
        for (const auto& request : site.server.requests_for(target)) made.push_back(request.header("Range"));
        return made;
    }
};

TEST_F(PackageTailTest, TakesTheLastBytesWithOneRangeRequestWhenTheCentralDirectoryFitsInThem) {
    const std::string package = serve_package(3);

    auto tail = fetch(package.size());

    ASSERT_TRUE(tail) << tail.error().error.message;
    const std::uint64_t offset = package.size() - PackageTailLimits{}.first;
    EXPECT_EQ(tail->offset, offset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail->bytes.data()), tail->bytes.size()),
              package.substr(offset));
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(offset) + "-"}));
}

TEST_F(PackageTailTest, AsksAgainFromWhereLibzipWantedToReadWhenTheCentralDirectoryIsLonger) {
    const std::string package = serve_package(600);  // a central directory of about 150 KiB
    // The first 80 KiB cannot hold the directory, and 1 MiB leaves room for the longer second
    // request.
    const PackageTailLimits limits{.first = 80 * 1024, .most = 1024 * 1024};

    auto tail = fetch(package.size(), limits);

    ASSERT_TRUE(tail) << tail.error().error.message;
    const auto made = ranges();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], "bytes=" + std::to_string(package.size() - limits.first) + "-");
    // The second range has no end either, so its answer covers the first one again and is the
    // whole tail by itself. Where it starts is libzip's choice, so only its being earlier is
    // checked.
    EXPECT_EQ(made[1], "bytes=" + std::to_string(tail->offset) + "-");
    EXPECT_LT(tail->offset, package.size() - limits.first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail->bytes.data()), tail->bytes.size()),
              package.substr(tail->offset));
}

TEST_F(PackageTailTest, RefusesEveryTailItCannotUse) {
    struct Case {
        const char* name;
        test::Script script;
        PackageTailLimits limits;
        bool not_a_zip = false;
    };
    // With `most` at 100 KiB, the directory of about 155 KiB stays out of reach even of a second
    // request.
    const std::vector<Case> cases{
        {"the whole package instead of a range", {.ignore_range = true}, {}},
        {"no package", {.status = 404}, {}},
        {"another range", {.content_range = "bytes 0-9/10"}, {}},
        {"a range without Content-Range", {.content_range = ""}, {}},
        {"a body cut short", {.cut_after = 1000}, {}},
        {"a central directory beyond the limit", {}, {.first = 80 * 1024, .most = 100 * 1024}},
        {"bytes that are no zip archive", {}, {}, true},
    };
    const std::string package = serve_package(600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same length keeps the range valid, so only the content is wrong. The file stays
        // replaced, so this case has to come last.
        if (c.not_a_zip) test::write_file(site.served / "packages/p.zip", incompressible(package.size()));
        site.server.script(target, c.script);

        auto tail = fetch(package.size(), c.limits);

        EXPECT_FALSE(tail);
    }
}

TEST_F(PackageTailTest, AskedToStopItMakesNoRequest) {
    const std::string package = serve_package(3);
    // Set before the call, so the empty request list below shows that the flag is looked at before
    // anything is sent.
    cancel = true;

    auto tail = fetch(package.size());

    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().error.message, "Actualización cancelada");
    EXPECT_TRUE(ranges().empty());
}

}  // namespace
}  // namespace ostmere
