/*
 * Creates a uniquely named folder on construction and, on destruction, restores owner permissions
 * before removing the tree.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ostmere::test {

TempFolder::TempFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real path only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Folders left read-only by a test would stop the removal.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // A folder gets its permissions before the iterator moves on into it. Links are left out
        // because changing permissions would act on their target, possibly outside this tree.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::remove_all(path_, error);
}

}  // namespace ostmere::test
