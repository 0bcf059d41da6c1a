#pragma once
// A shared module that the program loads while it runs (dlopen here,
// the same call on macOS), and the symbols it is asked for.

#include <filesystem>

#include "base/error.h"

namespace ostmere {

// Owns one loaded module; move-only. Dropping it unloads the module, so
// nothing taken from it may be used afterwards: a caller whose module starts
// threads it cannot join keeps the object alive until the process ends.
class LoadableModule {
public:
    LoadableModule(LoadableModule&& other) noexcept;
    LoadableModule& operator=(LoadableModule&& other) noexcept;
    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;
    ~LoadableModule();

    // Loads the module at `path` with every symbol bound at once, so that a
    // library it needs but cannot find fails here rather than halfway through
    // its work. Its symbols stay its own: they neither replace nor are
    // replaced by the program's. The error is the loader's text (which names
    // the path or the missing library). Not thread-safe with other loads.
    [[nodiscard]] static Result<LoadableModule> open(const std::filesystem::path& path);

    // The address of the symbol `name` in this module (or a library it
    // loaded); an error with the loader's text when there is none.
    [[nodiscard]] Result<void*> symbol(const char* name) const;

private:
    explicit LoadableModule(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace ostmere
