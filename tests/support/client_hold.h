#pragma once
// A stand-in game client that runs until the test lets it end: a script that
// reads the named pipe "client-hold" in its working folder (the client
// folder) to its end. The test sees the client start when the script opens
// the pipe, and ends it by closing its own end.

#include <filesystem>
#include <string_view>

namespace ostmere::test {

class ClientHold {
public:
    // The client executable's content.
    static constexpr std::string_view client_script = "#!/bin/sh\ncat client-hold >/dev/null\n";

    // Makes the pipe in `client_folder`.
    explicit ClientHold(const std::filesystem::path& client_folder);
    // Lets a client still held end.
    ~ClientHold();
    ClientHold(const ClientHold&) = delete;
    ClientHold& operator=(const ClientHold&) = delete;

    // Waits until a client has opened the pipe, and holds it from then on.
    // False after a minute without one.
    [[nodiscard]] bool wait_for_client();
    // Closes the test's end: the client reads the end of the pipe and exits 0.
    void let_go();

private:
    std::filesystem::path pipe_;
    int writer_ = -1;
};

}  // namespace ostmere::test
