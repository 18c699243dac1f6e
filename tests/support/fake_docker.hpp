#pragma once
// A fake `docker` client: a script in a temporary folder that records its arguments, its pid and
// its calls, and answers `ps` and `inspect` from files the test writes (or sleeps, runs a side
// effect, or exits with a chosen code).

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::test {

class FakeDocker {
  public:
    FakeDocker() {
        write_text(dir_ / "docker",
                   "#!/bin/bash\n"
                   "d=\"$(dirname \"$0\")\"\n"
                   "printf '%s\\0' \"$@\" > \"$d/args-$1\"\n"
                   "echo $$ > \"$d/pid-$1\"\n"
                   "echo >> \"$d/calls-$1\"\n"
                   "[ -e \"$d/sleep-$1\" ] && exec sleep 30\n"
                   "[ -e \"$d/run-$1\" ] && . \"$d/run-$1\"\n"
                   "cat \"$d/out-$1\" 2>/dev/null\n"
                   "exit \"$(cat \"$d/exit-$1\" 2>/dev/null || echo 0)\"\n");
        ::chmod((dir_ / "docker").c_str(), 0755);
    }

    std::string folder() const { return dir_.path().string(); }
    std::string path() const { return (dir_ / "docker").string(); }

    // What `docker <command>` prints, its exit code, or that it hangs.
    void answer(const std::string& command, const std::string& out, int code = 0) {
        write_text(dir_ / ("out-" + command), out);
        write_text(dir_ / ("exit-" + command), std::to_string(code));
    }
    void hang(const std::string& command) { write_text(dir_ / ("sleep-" + command), ""); }
    // Shell lines `docker <command>` runs before it answers.
    void on(const std::string& command, const std::string& script) {
        write_text(dir_ / ("run-" + command), script);
    }

    // The pid of the last `docker <command>`, 0 when it never ran.
    pid_t pid(const std::string& command) const {
        std::ifstream in(dir_ / ("pid-" + command));
        pid_t p = 0;
        in >> p;
        return p;
    }

    // The arguments of the last `docker <command>`, empty when it never ran.
    std::vector<std::string> args(const std::string& command) const {
        std::ifstream in(dir_ / ("args-" + command), std::ios::binary);
        std::vector<std::string> out;
        for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
        return out;
    }

    // How many times `docker <command>` ran.
    size_t calls(const std::string& command) const {
        std::ifstream in(dir_ / ("calls-" + command));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

  private:
    TempDir dir_;
};

}  // namespace qv::test
