// yvo-dashboard: one window of the system web view showing the packaged interface.
#include "shell/shell.hpp"

namespace {

// The program reads no argument of its own; the engine's own options (GTK's, GStreamer's) are
// left on the command line for it.
[[noreturn]] void app_main() {
    yvo::shell::run();
}

} // namespace

int main() {
    app_main();
}
