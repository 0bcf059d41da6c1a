/*
 * Checks the decisions made around an update run: whether to start one, what to announce first,
 * and how to judge its end. `run_check` receives `run_to_version` in place of a real update, and
 * that function leaves the options it was given in `seen_run`. The variable is shared by the
 * tests, so those that read it reset it before calling `run_check`. `judge_check` is tested apart,
 * from ready-made results and folders.
 */
#include "updater/check_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/phase_printer.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// The executable and the Data folder are enough for the client to count as present; the
// executable's content is a mere placeholder.
void place_client(const fs::path& folder) {
    fs::create_directories(folder / "Tessil.app/Contents/MacOS");
    fs::create_directories(folder / "Tessil.app/Contents/Resources/Data");
    test::write_file(folder / "Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n");
}

// What the stand-in run saw; the run function cannot capture.
std::optional<UpdateRunOptions> seen_run;

// Sends its message through `options.progress` without a null check, so a test that gets this far
// must supply a sink. The message lets the test see the order of the run's progress and the
// opening announcement.
Result<std::string> run_to_version(const UpdateRunOptions& options) {
    seen_run = options;
    options.progress->send(Progress{.phase = Phase::downloading, .detail = "a", .done = 1, .total = 2});
    return std::string("2.0");
}

TEST(CheckPolicy, LocalModeOnlyTestsThatTheClientIsPresent) {
    test::TempFolder folder("ostmere-check-policy");
    test::RecordingSink progress;
    // Having no update URL is what selects local mode. The same options serve both calls below, so
    // only the folder's content changes between the error and "Local".
    CheckOptions options{.client_folder = folder.path(),
                         .update_url = std::nullopt,
                         .cancel_requested = nullptr,
                         .repair = false,
                         .progress = &progress,
                         .opening_detail = check_opening_detail(CheckKind::check)};
    seen_run.reset();

    Result<std::string> absent = run_check(options, &run_to_version);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message, "No se encontró el cliente Tessil en la carpeta de instalación");

    place_client(folder.path());
    EXPECT_EQ(run_check(options, &run_to_version), Result<std::string>("Local"));
    // `seen_run` was reset before the first call, so these two checks cover both calls: neither
    // started a run or sent progress.
    EXPECT_FALSE(seen_run.has_value());
    EXPECT_TRUE(progress.received().empty());
}

TEST(CheckPolicy, WithAServerAnnouncesTheOpeningDetailThenRunsTheUpdate) {
    std::atomic<bool> cancel = false;
    test::RecordingSink progress;
    seen_run.reset();
    Result<std::string> version = run_check(CheckOptions{.client_folder = "/tmp/ostmere-none",
                                                         .update_url = "http://127.0.0.1:9/",
                                                         .cancel_requested = &cancel,
                                                         .repair = true,
                                                         .progress = &progress,
                                                         .opening_detail = check_opening_detail(CheckKind::repair),
                                                         .downloads = {.max_rate = "0", .mirrors = " "},
                                                         .trusted_keys = "RWQ-keys"},
                                            &run_to_version);
    EXPECT_EQ(version, Result<std::string>("2.0"));
    ASSERT_TRUE(seen_run.has_value());
    EXPECT_EQ(seen_run->client_folder, "/tmp/ostmere-none");
    EXPECT_EQ(seen_run->update_url, "http://127.0.0.1:9/");
    EXPECT_EQ(seen_run->trusted_keys, "RWQ-keys");
    // Compares addresses: the run must watch the caller's own flag, or a cancel set during the run
    // would not reach it.
    EXPECT_EQ(seen_run->cancel_requested, &cancel);
    EXPECT_TRUE(seen_run->repair);
    // The settings arrive as the text that was given; the blank `mirrors` is not trimmed to an
    // empty string on the way.
    EXPECT_EQ(seen_run->downloads, (DownloadSettings{.max_rate = "0", .mirrors = " "}));
    const std::vector<test::RecordingSink::Received> received = progress.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].progress,
              (Progress{.phase = Phase::checking, .detail = "Verificando y reparando todos los archivos"}));
    EXPECT_EQ(received[1].progress.phase, Phase::downloading);
}

TEST(CheckPolicy, JudgesTheEndByTheOutcomeAndTheClientsPresence) {
    // Both folders are asked for under one name, but the cases need them to be distinct: a client
    // placed in `installed` must not show up in `empty`.
    test::TempFolder empty("ostmere-check-policy");
    test::TempFolder installed("ostmere-check-policy");
    place_client(installed.path());
    struct Case {
        Result<std::string> outcome;
        fs::path folder;
        CheckOutcome verdict;
        Phase phase;
        std::string detail;
        std::string version;
    };
    // A failed run is `failed` even where a client is present, and its message becomes the detail.
    // The same successful "3.1" is `ready` or `missing` depending on the folder alone, and
    // `missing` drops the version.
    const std::vector<Case> cases = {
        {fail("HTTP 404"), installed.path(), CheckOutcome::failed, Phase::error, "HTTP 404", ""},
        {std::string("3.1"), installed.path(), CheckOutcome::ready, Phase::ready, "Cliente actualizado", "3.1"},
        {std::string("3.1"), empty.path(), CheckOutcome::missing, Phase::missing, "El build publicado está incompleto",
         ""},
    };
    for (const Case& c : cases) {
        CheckVerdict verdict = judge_check(c.outcome, c.folder);
        EXPECT_EQ(verdict.outcome, c.verdict) << c.detail;
        EXPECT_EQ(verdict_phase(verdict.outcome), c.phase) << c.detail;
        EXPECT_EQ(verdict.detail, c.detail);
        EXPECT_EQ(verdict.version, c.version) << c.detail;
    }
}

}  // namespace
}  // namespace ostmere
