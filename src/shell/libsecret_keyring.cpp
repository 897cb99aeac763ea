// The user's keyring through libsecret. Only the keyring the secrets are stored into (the default
// one) is ever searched, unlocked, read or deleted from: a search of the whole service would reach
// every other program's keyrings, and unlocking those for us would ask the user for nothing.
#include "secret_prompts.hpp"

#include <memory>

namespace yvo::shell {

namespace {

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ItemsUnref {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsUnref>;

class LibsecretKeyring : public SecretKeyring {
  public:
    LibsecretKeyring(const std::string& identifier, const std::string& label_prefix,
                     std::chrono::seconds prompt_bound)
        : schema_name_(identifier), label_prefix_(label_prefix), gate_(prompt_bound) {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        by_name_ = schema_;
        by_name_.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    }
    ~LibsecretKeyring() override {
        if (service_)
            g_object_unref(service_);
    }

    std::optional<std::optional<std::string>> get(const std::string& name, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        const Items found = ours(name, deadline.get(), &err, SECRET_SEARCH_NONE);
        // The secret of an item found: one that could not be read is a failure, not "no value".
        SecretValue* value = nullptr;
        if (found && !err && secret_item_load_secrets_sync(found.get(), deadline.get(), &err) && !err) {
            value = secret_item_get_secret(SECRET_ITEM(found->data));
            if (!value)
                g_set_error_literal(&err, G_IO_ERROR, G_IO_ERROR_FAILED, "the keyring gave no secret");
        }
        if (err) {
            g_error_free(err);
            if (value)
                secret_value_unref(value);
            error = unavailable();
            return std::nullopt;
        }
        std::optional<std::string> out;
        if (value) {
            if (const gchar* text = secret_value_get_text(value))
                out = std::string(text);
            secret_value_unref(value);
        }
        return out;
    }

    bool set(const std::string& name, const std::string& value, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        gboolean ok = FALSE;
        if (SecretService* service = open(deadline.get(), &err)) {
            const std::string label = label_prefix_ + " " + name;
            SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
            ok = secret_service_store_sync(service, &schema_, attributes(name).get(),
                                           SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.get(),
                                           &err);
            secret_value_unref(secret);
        }
        if (err || !ok) {
            if (err)
                g_error_free(err);
            error = unavailable();
            return false;
        }
        return true;
    }

    bool remove(const std::string& name, std::string& error) override {
        std::lock_guard calls(calls_);
        const Deadline deadline = bound();
        GError* err = nullptr;
        const Items found = ours(name, deadline.get(), &err, SECRET_SEARCH_ALL);
        for (GList* l = found.get(); l && !err; l = l->next)
            secret_item_delete_sync(SECRET_ITEM(l->data), deadline.get(), &err);
        if (err) {
            g_error_free(err);
            error = unavailable();
            return false;
        }
        return true;
    }

    void ending(EndCause cause) override { gate_.end(cause); }
    void when_back(std::function<void()> fn) override { gate_.when_back(std::move(fn)); }

  private:
    // The bound of one call, started now.
    Deadline bound() const {
        const auto start = SteadyClock::now();
        const auto prompted = gate_.prompted();
        return Deadline([this, start, prompted] { return gate_.call_until(start, prompted); });
    }

    // The service, opened on the first call that reaches it; a call that cannot is asked again later.
    SecretService* open(GCancellable* cancellable, GError** error) {
        if (!service_)
            service_ = open_gated_service(gate_, prompts_, cancellable, error);
        return service_;
    }

    // Our items of that name in the default keyring; none where there is no default keyring.
    // A keyring file that is locked (gnome-keyring's, until its first unlock in a session) finds
    // its items by their attributes but not by the schema they were stored under, so a search by
    // schema would pass the stored secret by: the default keyring is unlocked first when it is
    // locked and holds an item of that name, which brings its unlock prompt.
    Items ours(const std::string& name, GCancellable* cancellable, GError** error, SecretSearchFlags flags) {
        SecretService* service = open(cancellable, error);
        if (!service)
            return nullptr;
        SecretCollection* keyring = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error);
        if (!keyring)
            return nullptr;
        Items found;
        if (secret_collection_get_locked(keyring)) {
            const Items named(secret_collection_search_sync(keyring, &by_name_, attributes(name).get(),
                                                            SECRET_SEARCH_NONE, cancellable, error));
            if (named && !*error) {
                GList one{keyring, nullptr, nullptr};
                secret_service_unlock_sync(service, &one, cancellable, nullptr, error);
            }
        }
        if (!*error)
            found.reset(secret_collection_search_sync(keyring, &schema_, attributes(name).get(), flags,
                                                      cancellable, error));
        g_object_unref(keyring);
        // A keyring that locks items one by one (not gnome-keyring's) asks for ours here; libsecret's
        // own unlock inside a search would keep a refusal to itself.
        GList* locked = nullptr;
        for (GList* l = found.get(); l && !*error; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data)))
                locked = g_list_prepend(locked, l->data);
        if (locked)
            secret_service_unlock_sync(service, locked, cancellable, nullptr, error);
        g_list_free(locked);
        if (*error)
            found.reset();
        return found;
    }

    std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& name) const {
        std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(name.c_str()));
        return table;
    }

    std::string unavailable() const {
        const std::string reason = gate_.reason();
        return reason.empty() ? std::string(kSecretStoreUnavailable)
                              : std::string(kSecretStoreUnavailable) + ": " + reason;
    }

    std::string schema_name_;
    std::string label_prefix_;
    SecretSchema schema_{};
    SecretSchema by_name_{}; // the same attribute, whatever schema an item was stored under
    PromptGate gate_;
    std::mutex calls_; // one keyring call, and so at most one prompt, at a time
    SecretService* service_ = nullptr;
    // Last: it stops before the gate its prompts use goes.
    PromptLoop prompts_;
};

} // namespace

std::unique_ptr<SecretKeyring> make_libsecret_keyring(const std::string& identifier,
                                                      const std::string& label_prefix,
                                                      std::chrono::seconds prompt_bound) {
    return std::make_unique<LibsecretKeyring>(identifier, label_prefix, prompt_bound);
}

} // namespace yvo::shell
