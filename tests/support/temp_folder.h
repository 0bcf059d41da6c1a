#pragma once
// A fresh folder under $TMPDIR (or /tmp) for one test, removed with all its
// content when the object goes away. Aborts the test program when it cannot be
// created.

#include <filesystem>
#include <string>

namespace ostmere::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "ostmere-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace ostmere::test
