// Why the program began to end.
#pragma once

namespace yvo::shell {

enum class EndCause {
    window_closed, // its last window went
    asked,         // a signal (a logout, a service stop, Ctrl-C) or a quit
};

} // namespace yvo::shell
