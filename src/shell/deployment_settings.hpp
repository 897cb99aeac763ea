// Deployment settings a user gives the desktop program (service addresses and the like that the
// interface reads by name): a key file in the program's configuration folder and --setting
// options on its command line, the command line winning. The window has no screen and no
// developer tools to set them in the web view's storage.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace yvo::shell {

using DeploymentSettings = std::map<std::string, std::string>;

struct CommandLine {
    DeploymentSettings settings;
    bool help = false;
    // Lines for standard error about what was ignored; nothing on the command line stops the start.
    std::vector<std::string> notes;
};

// A name the interface could know: an ASCII letter, then letters and digits, at most 64.
bool valid_setting_name(std::string_view name);

// "--setting NAME=VALUE" and "--setting=NAME=VALUE" (repeatable, the last one of a name wins)
// and "--help"; anything else is noted and ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The file the program reads its settings from: settings.ini in the user's configuration folder
// under the identifier (~/.config/<identifier>/settings.ini).
std::string settings_file_path(const std::string& identifier);

// The [settings] group of the key file at `path` into `into`; a file that does not exist is no
// settings, and anything unreadable is noted and skipped.
void read_settings_file(const std::string& path, DeploymentSettings& into, std::vector<std::string>& notes);

// The file first, then the command line over it.
DeploymentSettings merge_settings(DeploymentSettings from_file, const DeploymentSettings& from_command_line);

// What --help prints.
std::string usage_text(const std::string& program, const std::string& settings_file);

} // namespace yvo::shell
