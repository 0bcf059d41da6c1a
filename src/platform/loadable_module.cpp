/*
 * Wraps a dlopen handle in a move-only owner. open and symbol both clear dlerror before their
 * call, so the text loader_error reads afterwards belongs to that call.
 */
#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <utility>

namespace ostmere {

namespace {

// dlerror's text of the last failure; it is per thread and cleared by reading.
Error loader_error(const char* fallback) {
    const char* text = ::dlerror();
    return Error(text != nullptr ? text : fallback);
}

}  // namespace

LoadableModule::LoadableModule(LoadableModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadableModule& LoadableModule::operator=(LoadableModule&& other) noexcept {
    // Without this check, moving onto itself would close the module and keep the dead handle.
    if (this != &other) {
        if (handle_ != nullptr) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

LoadableModule::~LoadableModule() {
    // A moved-from object holds null and closes nothing.
    if (handle_ != nullptr) ::dlclose(handle_);
}

Result<LoadableModule> LoadableModule::open(const std::filesystem::path& path) {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(loader_error("cannot load module"));
    return LoadableModule(handle);
}

Result<void*> LoadableModule::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    // A null address counts as a failure even when dlerror has no text; the fallback words are
    // used then.
    if (address == nullptr) return fail(loader_error("undefined symbol"));
    return address;
}

}  // namespace ostmere
