// script-program: runs, with /bin/sh and in place of itself, the text that follows the last
// "\n#script-program\n" in its own file ($0 is the program's path, $1 on its arguments). Tests
// append a script to a copy of this program; the loader ignores whatever follows the ELF image's
// last section.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string self;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 126;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) self.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Put together at run time, so the program's own bytes never hold the marker whole.
    const std::string marker = std::string("\n#script") + "-program\n";
    size_t at = self.rfind(marker);
    if (at == std::string::npos) {
        std::fputs("script-program: no script appended\n", stderr);
        return 126;
    }
    std::string script = self.substr(at + marker.size());
    std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data()};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    std::perror("script-program: /bin/sh");
    return 127;
}
