// Update runs of a launcher that trusts a signing key: the manifest counts
// only with a good signature from that key, an unexpired one, whose serial
// is not below the highest the client folder has accepted.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/apply_scenario.h"
#include "support/manifest_signing.h"
#include "support/transfer_fixture.h"
#include "support/tree_snapshot.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/signed_record.h"
#include "updater/transfer/http_status.h"
#include "updater/update_run.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;
using Serial = std::optional<std::uint64_t>;

const std::string manifest_request = "/v1/macos-x86_64/manifest.json";
const std::string signature_request = "/v1/macos-x86_64/manifest.json.minisig";
// Asked first; this server has no release (404), so the run reads the manifest.
const std::string release_request = "/v1/macos-x86_64/release.json";

class SignedUpdate : public ::testing::Test {
protected:
    const fs::path& client() const { return site_.local; }
    fs::path served_manifest() const { return site_.served / "v1/macos-x86_64/manifest.json"; }
    fs::path served_signature() const { return site_.served / "v1/macos-x86_64/manifest.json.minisig"; }

    // Serves the build's objects and manifest, and the manifest's signature
    // by `signer` with `serial`, valid until tomorrow. Returns the manifest's text.
    std::string publish(const std::string& version, const std::vector<BuildFile>& files, std::uint64_t serial,
                        const test::TestSigner& signer) {
        for (const BuildFile& file : files) {
            if (!file.link) site_.publish_object(file.content);
        }
        const std::string text = write_manifest(test::manifest_of(version, files));
        test::write_file(served_manifest(), text);
        test::write_file(served_signature(), signer.sign(text, {.serial = serial, .expires = test::tomorrow()}));
        return text;
    }
    std::string publish(const std::string& version, const std::vector<BuildFile>& files, std::uint64_t serial) {
        return publish(version, files, serial, maker_);
    }

    Result<std::string> run(const std::string& trusted_keys) {
        return run_update(UpdateRunOptions{
            .client_folder = client(), .update_url = site_.server.url("/"), .trusted_keys = trusted_keys});
    }
    Result<std::string> run() { return run(maker_.key_text()); }

    std::vector<std::string> requested_paths(std::size_t from = 0) const {
        std::vector<std::string> paths;
        const auto requests = site_.server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) paths.push_back(requests[i].path);
        return paths;
    }

    test::ServedFolder site_;
    const test::ApplyScenario& scenario_ = test::apply_scenario();
    const test::TestSigner maker_{1};
};

TEST_F(SignedUpdate, AsksForTheSignatureRightAfterTheManifestAndKeepsTheHighestSerialOfSuccessfulRuns) {
    publish("1.0.0", scenario_.old_files, 100);
    auto first = run();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "1.0.0");
    const auto requests = site_.server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, release_request);
    EXPECT_EQ(requests[1].path, manifest_request);
    EXPECT_EQ(requests[2].path, signature_request);
    EXPECT_EQ(requests[2].header("Cache-Control"), requests[1].header("Cache-Control"));
    EXPECT_EQ(requests[2].header("User-Agent"), requests[1].header("User-Agent"));
    EXPECT_EQ(read_highest_serial(client()), Result<Serial>(100));

    publish("2.0.0", scenario_.new_files, 200);
    auto second = run();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "2.0.0");
    EXPECT_EQ(read_highest_serial(client()), Result<Serial>(200));

    // The same build again: its serial is not below the recorded one.
    std::size_t before = site_.server.requests().size();
    ASSERT_TRUE(run());
    EXPECT_EQ(requested_paths(before), (std::vector{release_request, manifest_request, signature_request}));

    // Re-signed with a higher serial, an up-to-date run records it too.
    publish("2.0.0", scenario_.new_files, 300);
    ASSERT_TRUE(run());
    EXPECT_EQ(read_highest_serial(client()), Result<Serial>(300));
}

TEST_F(SignedUpdate, RefusesAManifestItCannotTrustChangingNothingAndFetchingNothingElse) {
    publish("1.0.0", scenario_.old_files, 200);
    ASSERT_TRUE(run());
    const std::string old_manifest = test::read_file(served_manifest());
    const std::string old_signature = test::read_file(served_signature());
    const test::TreeSnapshot before = test::snapshot_tree(client());

    // Each case serves the new build with something wrong about it.
    auto signed_new = [&](std::uint64_t serial) { return publish("2.0.0", scenario_.new_files, serial); };
    auto replace_line = [&](std::size_t index, const std::string& line) {
        std::string text = test::read_file(served_signature());
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        text.replace(start, text.find('\n', start) - start, line);
        test::write_file(served_signature(), text);
    };
    auto sign_comment = [&](const std::string& comment) {
        const std::string text = signed_new(300);
        test::write_file(served_signature(), maker_.sign_with_comment(text, comment));
    };
    const std::string invalid = "Firma del manifiesto inválida";
    const std::vector<std::string> once = {release_request, manifest_request, signature_request};
    const std::vector<std::string> twice = {release_request, manifest_request, signature_request, manifest_request,
                                            signature_request};
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string message;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"no signature", [&] { signed_new(300); fs::remove(served_signature()); }, "Firma del manifiesto ausente",
         once},
        {"an untrusted key", [&] { publish("2.0.0", scenario_.new_files, 300, test::TestSigner(2)); }, invalid, once},
        {"a manifest changed after signing",
         [&] {
             const std::string text = signed_new(300);
             test::write_file(served_manifest(), text + " ");
         },
         invalid, twice},
        {"a changed trusted comment",
         [&] {
             signed_new(300);
             replace_line(2, "trusted comment: serial:900 expires:" + std::to_string(test::tomorrow()));
         },
         invalid, once},
        {"a cut-short signature file",
         [&] {
             signed_new(300);
             const std::string text = test::read_file(served_signature());
             test::write_file(served_signature(), text.substr(0, text.size() / 2));
         },
         invalid, once},
        {"a signature file larger than 16 KiB",
         [&] {
             signed_new(300);
             replace_line(0, "untrusted comment: " + std::string(max_signature_file_bytes, 'x'));
         },
         invalid, once},
        {"no serial", [&] { sign_comment("expires:" + std::to_string(test::tomorrow())); }, invalid, once},
        {"no expiry", [&] { sign_comment("serial:300"); }, invalid, once},
        {"expired", [&] { sign_comment("serial:300 expires:" + std::to_string(unix_seconds_now() - 1)); },
         "Manifiesto caducado", once},
        {"an older serial after a newer one", [&] { signed_new(199); }, "Manifiesto anterior al instalado", once},
        {"a server error for the signature",
         [&] {
             signed_new(300);
             site_.server.script(signature_request, test::Script{.status = 500, .uses = 1});
         },
         status_error(500, site_.server.url(signature_request)).message, once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        const std::size_t from = site_.server.requests().size();
        auto version = run();
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().message, c.message);
        EXPECT_EQ(requested_paths(from), c.requests);
        const test::TreeSnapshot after = test::snapshot_tree(client());
        EXPECT_EQ(after, before) << test::describe_difference(before, after);
        test::write_file(served_manifest(), old_manifest);
        test::write_file(served_signature(), old_signature);
    }
    EXPECT_EQ(read_highest_serial(client()), Result<Serial>(200));
}

TEST_F(SignedUpdate, AsksForBothAgainOnceWhenAPublishFallsBetweenTheTwoRequests) {
    const std::string old_manifest = publish("1.0.0", scenario_.old_files, 100);
    publish("2.0.0", scenario_.new_files, 200);
    // The first manifest answer is the build before: the signature that
    // follows it is already the new build's.
    site_.server.script(manifest_request, test::Script{.status = 200, .body = old_manifest, .uses = 1});

    auto version = run();

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "2.0.0");
    const auto paths = requested_paths();
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(std::vector(paths.begin(), paths.begin() + 5),
              (std::vector{release_request, manifest_request, signature_request, manifest_request, signature_request}));
    EXPECT_EQ(read_highest_serial(client()), Result<Serial>(200));
}

TEST_F(SignedUpdate, ReadsASignatureFileOfExactly16KiB) {
    publish("1.0.0", scenario_.old_files, 100);
    std::string signature = test::read_file(served_signature());
    const std::size_t comment_end = signature.find('\n');
    signature.insert(comment_end, max_signature_file_bytes - signature.size(), 'x');
    ASSERT_EQ(signature.size(), max_signature_file_bytes);
    test::write_file(served_signature(), signature);

    auto version = run();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.0.0");
}

TEST_F(SignedUpdate, EndsWithAnInvalidKeyBeforeAnyRequestOrChange) {
    publish("1.0.0", scenario_.old_files, 100);
    for (const std::string& keys : {std::string("RWQ-not-a-key"), maker_.key_text() + " x"}) {
        auto version = run(keys);
        ASSERT_FALSE(version) << keys;
        EXPECT_EQ(version.error().message, "Clave de firma inválida") << keys;
    }
    EXPECT_TRUE(site_.server.requests().empty());
    EXPECT_TRUE(fs::is_empty(client())) << "not even the lock file may be made";
}

TEST_F(SignedUpdate, WithoutAnyKeyAsksForNoSignatureAndKeepsNoRecord) {
    publish("1.0.0", scenario_.old_files, 100);
    test::write_file(served_signature(), "not a signature");

    auto version = run("");

    ASSERT_TRUE(version) << version.error().message;
    for (const std::string& path : requested_paths()) EXPECT_NE(path, signature_request);
    EXPECT_FALSE(fs::exists(client() / signed_record_name));
}

}  // namespace
}  // namespace ostmere
