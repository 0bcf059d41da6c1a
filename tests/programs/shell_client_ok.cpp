// A stand-in game client that ends with status 0. Before it ends it writes
// "client-report.txt" into its working directory: the working directory on
// the first line, then one line per descriptor from 3 up that it inherited.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

int main() {
    int inherited[64];
    int count = 0;
    for (int fd = 3; fd < 1024 && count < 64; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) inherited[count++] = fd;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 10;
    FILE* report = std::fopen("client-report.txt", "w");
    if (report == nullptr) return 11;
    std::fprintf(report, "%s\n", cwd);
    for (int i = 0; i < count; ++i) std::fprintf(report, "%d\n", inherited[i]);
    return std::fclose(report) == 0 ? 0 : 12;
}
