// The painting the shell picks for the web view from the machine's GL.
#include "webkitgtk/software_gl.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace yvo::shell;

namespace {

// Sets (or clears) a variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

} // namespace

TEST(PaintingChoice, SoftwareGlAskedForPaintsOnTheCpu) {
    ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
    ScopedEnv painting("WEBKIT_SKIA_ENABLE_CPU_RENDERING", nullptr);
    EXPECT_TRUE(gl_is_software_only());
    choose_painting_for_gl();
    EXPECT_EQ(env("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
}

TEST(PaintingChoice, AChoiceInTheEnvironmentIsLeftAlone) {
    ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
    ScopedEnv painting("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0");
    choose_painting_for_gl();
    EXPECT_EQ(env("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
}
