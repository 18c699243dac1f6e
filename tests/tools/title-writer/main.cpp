// title-writer PID_FILE TITLE: forks, the parent exits at once; the child starts a session of
// its own, forks again (that parent exits too), writes its pid to PID_FILE, then writes TITLE over
// the whole block of its arguments and environment (what /proc/PID/cmdline and environ show) and
// sleeps until it is killed.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: title-writer PID_FILE TITLE\n");
        return 2;
    }
    const std::string pid_file = argv[1];
    const std::string title = argv[2];
    if (fork() != 0) return 0;
    setsid();
    if (fork() != 0) _exit(0);

    // The block runs from argv[0] to the end of the last environment string.
    char* begin = argv[0];
    char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    for (char** e = environ; *e; ++e) {
        if (*e >= begin && *e < begin + (1 << 20)) end = std::max(end, *e + std::strlen(*e) + 1);
    }
    std::memset(begin, 0, static_cast<size_t>(end - begin));
    std::memcpy(begin, title.data(), std::min(title.size(), static_cast<size_t>(end - begin) - 1));

    std::string tmp = pid_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    std::rename(tmp.c_str(), pid_file.c_str());
    int null_fd = open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; ++i) dup2(null_fd, i);
    for (;;) pause();
}
