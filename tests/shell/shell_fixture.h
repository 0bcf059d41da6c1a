#pragma once
// Helpers shared by the shell tests: recording fakes of the window and the web
// view, an event queue the test reads, and client folders with a stand-in
// client taken from tests/programs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_sender.h"
#include "shell/update_worker.h"
#include "shell/window_ports.h"

namespace ostmere::test {

class RecordingWindow final : public WindowPort {
public:
    void set_visible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
    void set_minimized(bool minimized) override { calls.push_back(minimized ? "minimize" : "restore"); }
    void start_drag() override { calls.push_back("drag"); }
    std::vector<std::string> calls;
};

class RecordingView final : public ViewPort {
public:
    void run_script(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

class RecordingWorkers final : public UpdateWorkerStarter {
public:
    void start(UpdateWorkerJob job) override { jobs.push_back(std::move(job)); }
    std::vector<UpdateWorkerJob> jobs;
};

// The consuming side of an event channel, for tests: waits for what worker
// and watcher threads post.
class EventInbox {
public:
    EventInbox() {
        channel_->set_wake([this] {
            std::lock_guard lock(mutex_);
            ++wakes_;
            woken_.notify_all();
        });
    }
    ~EventInbox() { channel_->close(); }

    EventSender sender() const { return EventSender(channel_); }

    // The next event, waiting for it when none is queued yet. Absent after a
    // minute without one (the test then fails instead of hanging).
    std::optional<LauncherEvent> next() {
        for (;;) {
            std::size_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = wakes_;
            }
            // A post after this take lands in an empty queue and so wakes us.
            for (auto& event : channel_->take_all()) pending_.push_back(std::move(event));
            if (!pending_.empty()) {
                LauncherEvent event = std::move(pending_.front());
                pending_.erase(pending_.begin());
                return event;
            }
            std::unique_lock lock(mutex_);
            if (!woken_.wait_for(lock, std::chrono::minutes(1), [&] { return wakes_ != seen; })) {
                return std::nullopt;
            }
        }
    }

    // Everything queued now, without waiting.
    std::vector<LauncherEvent> drain() {
        std::vector<LauncherEvent> events = std::move(pending_);
        pending_.clear();
        for (auto& event : channel_->take_all()) events.push_back(std::move(event));
        return events;
    }

private:
    std::shared_ptr<EventChannel> channel_ = std::make_shared<EventChannel>();
    std::vector<LauncherEvent> pending_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::size_t wakes_ = 0;
};

inline std::filesystem::path test_program(const std::string& name) {
    return std::filesystem::path(OSTMERE_TEST_PROGRAMS_DIR) / name;
}

// Makes `bundle` a complete client bundle whose executable is a copy of the
// test program `program`.
inline void install_bundle(const std::filesystem::path& bundle, const std::string& program) {
    namespace fs = std::filesystem;
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources/Data");
    fs::copy_file(test_program(program), bundle / "Contents/MacOS/Tessil", fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents/MacOS/Tessil", fs::perms(0755));
}

// Puts a complete client bundle into `folder` whose executable is a copy of
// the test program `program`.
inline void install_client(const std::filesystem::path& folder, const std::string& program) {
    install_bundle(folder / "Tessil.app", program);
}

}  // namespace ostmere::test
