#include "support/client_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/transfer_fixture.h"

namespace ostmere::test {

ClientHold::ClientHold(const std::filesystem::path& client_folder) : pipe_(client_folder / "client-hold") {
    std::filesystem::create_directories(client_folder);
    if (::mkfifo(pipe_.c_str(), 0600) != 0) {
        std::perror("mkfifo");
        std::abort();
    }
}

ClientHold::~ClientHold() { let_go(); }

bool ClientHold::wait_for_client() {
    // Opening a pipe's writing end without waiting succeeds only once a reader
    // has opened it, a reader still inside its open included.
    return wait_until([this] {
        writer_ = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer_ >= 0;
    });
}

void ClientHold::let_go() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
}

}  // namespace ostmere::test
