// The native commands the page may call, and the rules that admit a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yvo {

struct CommandGrant {
    std::string command;        // "plugin:<group>|<name>"
    std::string window_pattern; // glob over window labels
    bool local_only = true;     // granted to the packaged pages only
};

struct CommandAccessList {
    std::vector<CommandGrant> allowed; // ordered by command name
    std::vector<std::string> denied;
    std::vector<std::string> opener_url_scope; // glob patterns over whole URLs

    const CommandGrant* find(std::string_view command) const;
};

enum class Admission { Admitted, NotAllowed };

// Glob with '*' (any run, also empty) and '?' (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

Admission admit_command(const CommandAccessList& acl, std::string_view command, std::string_view window_label,
                        bool from_local_content);

std::string not_allowed_message(std::string_view command);

// Whether a URL falls in the opener group's scope.
bool url_in_opener_scope(const CommandAccessList& acl, std::string_view url);

// Splits "plugin:group|name"; false when the name has another form.
bool split_command(std::string_view command, std::string& group, std::string& name);

CommandAccessList build_command_access_list();

} // namespace yvo
