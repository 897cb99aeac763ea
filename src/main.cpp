// yvo-dashboard: one window of the system web view showing the packaged interface.
#include "shell/shell.hpp"

namespace {

[[noreturn]] void app_main() { yvo::shell::run(); }

} // namespace

int main() { app_main(); }
