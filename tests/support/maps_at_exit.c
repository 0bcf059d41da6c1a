/* Preloaded (LD_PRELOAD) into a program under test: when the program ends
 * through exit() or a return from main, its memory map, /proc/self/maps, is
 * copied to the file named by MAPS_AT_EXIT_FILE. A test reads from it which
 * libraries a real run mapped, without any hook in the program itself. */

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((destructor)) static void copy_maps_at_exit(void) {
    const char* target = getenv("MAPS_AT_EXIT_FILE");
    if (target == NULL) return;
    int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(in, buffer, sizeof buffer)) > 0) {
            if (write(out, buffer, (size_t)got) != got) break;
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}
