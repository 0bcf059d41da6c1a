#pragma once
// Doubles for tests of work spread over threads: the system's file system
// with a hook before every open, and a one-shot event between threads.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/folder_handle.h"
#include "support/pass_through_file_system.h"

namespace ostmere::test {

// The system's file system with a hook before every open (reading ones
// included), which may fail it. The hook runs on whichever thread opens, so
// it must be safe to call from several at once.
class OpenHookFileSystem final : public PassThroughFileSystem {
public:
    explicit OpenHookFileSystem(std::function<Result<void>(const std::filesystem::path&)> hook);

    Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                              const OpenOptions& options) override;

private:
    std::function<Result<void>(const std::filesystem::path&)> hook_;
};

// A one-shot event between threads. `wait` gives up after 20 s, so that code
// that never lets the event happen fails its test instead of hanging it.
class Event {
public:
    void set();
    // True once set; false after 20 s without.
    bool wait();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace ostmere::test
