// The secrets command group: the APRS-IS passcode and the device secret in the user's keyring
// (Secret Service through libsecret). Values are never logged.
#pragma once

#include "commands.hpp"

#include <memory>
#include <optional>
#include <string>

namespace yvo::shell {

inline constexpr const char* kSecretStoreUnavailable = "secret store unavailable";

bool is_known_secret_name(std::string_view name);

// The keyring operations; errors come back as the fixed unavailable text.
class SecretKeyring {
  public:
    virtual ~SecretKeyring() = default;
    // nullopt with error set when the keyring cannot be reached
    virtual std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) = 0;
    virtual bool set(const std::string& name, const std::string& value, std::string& error) = 0;
    virtual bool remove(const std::string& name, std::string& error) = 0;
};

// libsecret against the session's Secret Service, under a schema named after the identifier.
std::unique_ptr<SecretKeyring> make_libsecret_keyring(const std::string& identifier,
                                                      const std::string& label_prefix);

// The keyring, or where none answers, this process's memory: values set then survive a page
// reload and end with the program. `inner` must outlive it.
std::unique_ptr<SecretKeyring> make_session_fallback_keyring(SecretKeyring& inner);

// Bare command names secret_get, secret_set and secret_delete; the keyring work runs off the main thread.
std::unique_ptr<CommandGroup> make_secrets_group(SecretKeyring& keyring, Executor executor);

} // namespace yvo::shell
