// A stand-in game client that is killed by SIGKILL.
#include <signal.h>
#include <unistd.h>

int main() {
    ::kill(::getpid(), SIGKILL);
    ::pause();
    return 0;
}
