/*
 * Collects deployment settings from two sources and merges them. parse_command_line walks the
 * arguments and sends each --setting assignment through take_assignment, which checks the name and
 * that the value is UTF-8. read_settings_file loads the [settings] group of a GLib key file and
 * applies the same name check to each key. Every problem becomes a line in a notes list instead of
 * an error, so startup goes on. merge_settings then overlays the command-line values on the
 * file's.
 */
#include "deployment_settings.hpp"

#include <glib.h>

#include <memory>

namespace yvo::shell {

namespace {

constexpr std::string_view kOption = "--setting";
constexpr const char* kGroup = "settings";

bool ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// NAME=VALUE into `into`, or a note saying why not.
void take_assignment(const std::string& text, DeploymentSettings& into, std::vector<std::string>& notes) {
    // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c". An empty value, as in
    // "a=", is accepted.
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        notes.push_back("[shell] ignored --setting " + text + ": expected NAME=VALUE");
        return;
    }
    const std::string name = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    if (!valid_setting_name(name)) {
        notes.push_back("[shell] ignored --setting " + text +
                        ": a name is letters and digits, like gridApiBase");
        return;
    }
    // With an explicit length, g_utf8_validate also rejects embedded NUL bytes.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
        notes.push_back("[shell] ignored --setting " + name + ": the value is not UTF-8 text");
        return;
    }
    // A later assignment of the same name overwrites the earlier one.
    into[name] = value;
}

// Lets unique_ptr free the key file on every return path.
struct KeyFileDeleter {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

} // namespace

bool valid_setting_name(std::string_view name) {
    // For example, "api2" passes, while "2api", "grid-api" and any 65-character name fail.
    if (name.empty() || name.size() > 64 || !ascii_letter(name.front()))
        return false;
    for (char c : name)
        if (!ascii_letter(c) && !ascii_digit(c))
            return false;
    return true;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == kOption) {
            // A trailing --setting with nothing after it is noted, not fatal.
            if (i + 1 >= args.size())
                out.notes.push_back("[shell] ignored --setting at the end: expected NAME=VALUE after it");
            else
                take_assignment(args[++i], out.settings, out.notes);
        } else if (a.size() > kOption.size() && a.compare(0, kOption.size(), kOption) == 0 &&
                   a[kOption.size()] == '=') {
            take_assignment(a.substr(kOption.size() + 1), out.settings, out.notes);
        } else {
            out.notes.push_back("[shell] ignored the argument " + a + " (--help lists the options)");
        }
    }
    return out;
}

std::string settings_file_path(const std::string& identifier) {
    // g_autofree frees the C string once the std::string return value has been built from it.
    g_autofree char* path =
        g_build_filename(g_get_user_config_dir(), identifier.c_str(), "settings.ini", nullptr);
    return path;
}

void read_settings_file(const std::string& path, DeploymentSettings& into, std::vector<std::string>& notes) {
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    g_autoptr(GError) err = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &err)) {
        // A missing file is silently treated as no settings. Any other load error is noted.
        if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            notes.push_back("[shell] ignored the settings file " + path + ": " + err->message);
        return;
    }
    if (!g_key_file_has_group(file.get(), kGroup)) {
        notes.push_back("[shell] the settings file " + path +
                        " has no [settings] group; nothing read from it");
        return;
    }
    gsize count = 0;
    // g_auto frees the key array on return.
    g_auto(GStrv) keys = g_key_file_get_keys(file.get(), kGroup, &count, nullptr);
    // The keys null check guards against a failed lookup, which would leave count undefined in
    // effect.
    for (gsize i = 0; keys && i < count; ++i) {
        const std::string name = keys[i];
        if (!valid_setting_name(name)) {
            notes.push_back("[shell] ignored \"" + name + "\" in " + path +
                            ": a name is letters and digits, like gridApiBase");
            continue;
        }
        g_autoptr(GError) value_err = nullptr;
        g_autofree char* value = g_key_file_get_string(file.get(), kGroup, name.c_str(), &value_err);
        // A value GLib cannot read as a string is noted and skipped. The message falls back when
        // no GError was set.
        if (!value) {
            notes.push_back("[shell] ignored \"" + name + "\" in " + path + ": " +
                            (value_err ? value_err->message : "unreadable value"));
            continue;
        }
        into[name] = value;
    }
}

DeploymentSettings merge_settings(DeploymentSettings from_file, const DeploymentSettings& from_command_line) {
    // For example, a file with {a:1, b:2} and a command line with {b:3} give {a:1, b:3}.
    for (const auto& [name, value] : from_command_line)
        from_file[name] = value;
    return from_file;
}

std::string usage_text(const std::string& program, const std::string& settings_file) {
    // The settings file path is printed as given, so the caller decides which path to show.
    return "Usage: " + program +
           " [--setting NAME=VALUE]...\n"
           "\n"
           "Opens the YVO dashboard window.\n"
           "\n"
           "  --setting NAME=VALUE  a deployment setting for this run, e.g.\n"
           "                        --setting gridApiBase=http://127.0.0.1:8080\n"
           "  --help                this text\n"
           "\n"
           "Settings are also read from the [settings] group of\n"
           "  " +
           settings_file +
           "\n"
           "(one NAME=VALUE a line); a --setting of the same name wins over the file.\n";
}

} // namespace yvo::shell
