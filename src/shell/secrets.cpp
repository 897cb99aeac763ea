/*
 * Turns the bridge's secret_get, secret_set and secret_delete calls into keyring operations on the
 * two known secret names. handle parses the JSON body, rejects any other name, and requires a text
 * value for secret_set. Writes to a keyring that only holds them in memory are answered at once on
 * the calling thread. Reads, and writes to a keyring that does real work, go through
 * answer_from_worker on the executor's worker side.
 */
#include "secrets.hpp"

#include <algorithm>

namespace yvo::shell {

using nlohmann::json;

bool is_known_secret_name(std::string_view name) {
    return name == "aprs_passcode" || name == "aprs_device_secret";
}

namespace {

class SecretsGroup : public CommandGroup {
  public:
    SecretsGroup(SecretKeyring& k, Executor e) : keyring_(k), exec_(std::move(e)) {}
    std::string name() const override { return "secrets"; }
    std::vector<std::string> bare_commands() const override {
        return {"secret_delete", "secret_get", "secret_set"};
    }

    bool handle(CommandCall& call, ReplyFn reply) override {
        if (call.name != "secret_get" && call.name != "secret_set" && call.name != "secret_delete")
            return false;
        // parse with exceptions off yields a discarded value for bad JSON; that is not an object,
        // so the name stays empty and is answered as an unknown name.
        const json args = call.body_is_json() ? json::parse(call.body, nullptr, false) : json();
        const std::string name = (args.is_object() && args.contains("name") && args["name"].is_string())
                                     ? args["name"].get<std::string>()
                                     : std::string{};
        if (!is_known_secret_name(name)) {
            reply(CommandReply::error("unknown secret name"));
            return true;
        }
        std::string value;
        if (call.name == "secret_set") {
            if (!args.contains("value") || !args["value"].is_string()) {
                reply(CommandReply::error("invalid arguments for command secret_set: value must be text"));
                return true;
            }
            value = args["value"].get<std::string>();
        }
        const std::string command = call.name;
        // secret_delete also takes this path; only secret_get always goes to the worker, since a
        // read may reach the real keyring.
        if (command != "secret_get" && keyring_.writes_in_memory()) {
            std::string error;
            const bool done =
                command == "secret_set" ? keyring_.set(name, value, error) : keyring_.remove(name, error);
            // The local copy is zeroed once the keyring has taken it, before the reply goes out.
            std::fill(value.begin(), value.end(), '\0');
            reply(done ? CommandReply::json({{"ok", true}}) : CommandReply::error(error));
            return true;
        }
        answer_from_worker(
            exec_, command,
            [this, command, name, value = std::move(value)]() mutable {
                // Leave no copy of the value behind in this closure, whatever happens.
                struct Wipe {
                    std::string& s;
                    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
                } wipe{value};
                std::string error;
                if (command == "secret_get") {
                    auto got = keyring_.get(name, error);
                    // An empty outer optional means the keyring failed; an empty inner one means
                    // no such secret, answered as a null value.
                    return got ? CommandReply::json({{"value", *got ? json(**got) : json(nullptr)}})
                               : CommandReply::error(error);
                }
                const bool done =
                    command == "secret_set" ? keyring_.set(name, value, error) : keyring_.remove(name, error);
                return done ? CommandReply::json({{"ok", true}}) : CommandReply::error(error);
            },
            std::move(reply));
        return true;
    }

  private:
    // Held by reference, so the keyring must outlive this group and every job it queued.
    SecretKeyring& keyring_;
    Executor exec_;
};

} // namespace

std::unique_ptr<CommandGroup> make_secrets_group(SecretKeyring& keyring, Executor executor) {
    return std::make_unique<SecretsGroup>(keyring, std::move(executor));
}

} // namespace yvo::shell
