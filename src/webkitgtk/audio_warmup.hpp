// Part of the module WebKit loads into every web process.
#pragma once

#include <string>
#include <vector>

namespace yvo::shell {

// Sets up GStreamer on a thread of its own, so the page's first audio node finds it ready.
// gst_options: GStreamer's own command-line options ("--gst-debug=..."), which only the first
// initialisation takes.
void start_audio_warmup(std::vector<std::string> gst_options);

} // namespace yvo::shell
