// Keyrings on a private session bus as a Secret Service client of the test's own sees them
// (GDBus, not the program's libsecret): another program's keyring beside the program's, and what
// each one holds.
#pragma once

#include <optional>
#include <string>

namespace yvo::test {

// Makes a keyring with a password of its own (gnome-keyring's, without a prompt) that holds two
// items under the attribute names the program uses, "name" = "aprs_passcode" under another
// program's schema and "name" = "aprs_device_secret" with no schema, as a command-line store
// leaves it, and locks it. Its object path; empty when it could not be made.
std::string add_other_programs_locked_keyring(const std::string& bus);

// The default keyring's object path; empty when there is none.
std::string default_keyring(const std::string& bus);

// How many items of the keyring at `keyring` carry "name" = `name`; nullopt when it cannot be asked.
std::optional<int> items_named(const std::string& bus, const std::string& keyring, const std::string& name);

// Whether the keyring at `keyring` is locked; nullopt when it cannot be asked.
std::optional<bool> keyring_locked(const std::string& bus, const std::string& keyring);

} // namespace yvo::test
