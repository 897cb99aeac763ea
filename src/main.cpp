// yvo-dashboard: one window of the system web view showing the packaged interface.
#include "shell/shell.hpp"

namespace {

[[noreturn]] void app_main(int argc, char** argv) {
    yvo::shell::run(std::vector<std::string>(argv + 1, argv + argc));
}

} // namespace

int main(int argc, char** argv) {
    app_main(argc, argv);
}
