// quorvane: the desktop program. It takes no options; the arguments only travel to the running
// instance when one exists.

#include <string>
#include <vector>

#include "shell/app.hpp"

int main(int argc, char** argv) {
    qv::shell::run(std::vector<std::string>(argv + 1, argv + argc));
}
