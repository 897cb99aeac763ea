/*
 * Builds the list of native commands the page may call and decides whether a request is admitted.
 * build_command_access_list expands each group's names in kGrants into "plugin:<group>|<name>"
 * entries, adds three unprefixed keyring commands, limits all of them to the "main" window and to
 * local content, and sorts the result by name. find depends on that order for its binary search.
 * admit_command checks the deny list, then the grant, then its local-only flag, then its window
 * glob, and refuses at the first failed check. glob_match also decides the opener's URL scope.
 */
#include "yvo/access_list.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace yvo {

namespace {

// One group's name with the command names granted in it; build_command_access_list joins each pair
// as "plugin:<group>|<name>".
struct GroupGrant {
    const char* group;
    std::initializer_list<const char*> commands;
};

// The default sets of the built-in groups plus the dialog, file and opener grants.
const GroupGrant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"dialog", {"open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"open", "read_file", "write", "write_file"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

} // namespace

// Binary search with lower_bound, so `allowed` must stay sorted by command, as
// build_command_access_list leaves it. The first entry not less than the name is returned only if
// it equals the name; any other name gives nullptr.
const CommandGrant* CommandAccessList::find(std::string_view command) const {
    auto it = std::lower_bound(allowed.begin(), allowed.end(), command,
                               [](const CommandGrant& g, std::string_view c) { return g.command < c; });
    return (it != allowed.end() && it->command == command) ? &*it : nullptr;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with single-star backtracking: linear in practice, no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // Worked case, pattern "a*c" against "abbc": 'a' matches, '*' records star=1 and mark=1, 'c'
    // fails on 'b' twice and each failure moves mark on by one, then 'c' matches at t=3 and p ends
    // at 3, the pattern's length, so the result is true. An empty text skips this loop.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Once the text is used up, only trailing stars may be left in the pattern, so "main*" matches
    // "main" and "*" matches an empty text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The same text is used for every refusal, whether the cause is the deny list, the local-only flag
// or the window pattern.
std::string not_allowed_message(std::string_view command) {
    return std::string(command) + " not allowed. Command not found in the access list of this window";
}

Admission admit_command(const CommandAccessList& acl, std::string_view command, std::string_view window_label,
                        bool from_local_content) {
    // The deny list is checked first and by linear search, so a name listed there is refused even
    // when it also has a grant.
    if (std::find(acl.denied.begin(), acl.denied.end(), command) != acl.denied.end())
        return Admission::NotAllowed;
    const CommandGrant* grant = acl.find(command);
    if (!grant)
        return Admission::NotAllowed;
    if (grant->local_only && !from_local_content)
        return Admission::NotAllowed;
    // With the "main" pattern and no wildcard, only the window labelled exactly "main" passes.
    if (!glob_match(grant->window_pattern, window_label))
        return Admission::NotAllowed;
    return Admission::Admitted;
}

bool url_in_opener_scope(const CommandAccessList& acl, std::string_view url) {
    return std::any_of(acl.opener_url_scope.begin(), acl.opener_url_scope.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

// Only the first bar splits the name: "plugin:fs|read_file" gives "fs" and "read_file", and
// "plugin:a|b|c" gives "a" and "b|c". "secret_get", "plugin:|x", "plugin:fs|" and "plugin:fs"
// return false and leave both outputs untouched.
bool split_command(std::string_view command, std::string& group, std::string& name) {
    constexpr std::string_view prefix = "plugin:";
    if (command.substr(0, prefix.size()) != prefix)
        return false;
    const auto rest = command.substr(prefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
        return false;
    group.assign(rest.substr(0, bar));
    name.assign(rest.substr(bar + 1));
    return true;
}

CommandAccessList build_command_access_list() {
    CommandAccessList acl;
    for (const auto& g : kGrants)
        for (const char* c : g.commands)
            acl.allowed.push_back({std::string("plugin:") + g.group + "|" + c, "main", true});
    // The program's own group for the keyring; named without a prefix, like every own command.
    for (const char* c : {"secret_delete", "secret_get", "secret_set"})
        acl.allowed.push_back({c, "main", true});
    // find needs this sort. The keyring names have no prefix, so plain byte order places them
    // among the prefixed entries.
    std::sort(acl.allowed.begin(), acl.allowed.end(),
              [](const CommandGrant& a, const CommandGrant& b) { return a.command < b.command; });
    // These are the only URL forms url_in_opener_scope accepts.
    acl.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return acl;
}

} // namespace yvo
