// Whether the web view would render through Mesa's software rasteriser (no GPU to use).
#pragma once

namespace yvo::shell {

// True when every EGL device is a software one, or software GL is asked for; false when a
// GPU is there or nothing can be told.
bool gl_is_software_only();

// Where GL is software only, the web view paints with Skia on the CPU: its GPU painting
// threads crash now and then inside that rasteriser, and on it the CPU path is no slower.
// Leaves a painting choice already in the environment alone. Call before the first web view.
void choose_painting_for_gl();

} // namespace yvo::shell
