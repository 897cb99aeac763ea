// The release start-up: the packaged content of this build and no test seams.
#include "shell.hpp"

#include <cstdlib>
#include <iostream>

namespace yvo::shell {

void run() {
    ShellOptions options;
    options.assets = &packaged_asset_table();
    options.csp_hashes = &packaged_csp_hashes();
    const int code = run_shell(std::move(options));
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
}

} // namespace yvo::shell
