/*
 * Creates and inspects keyrings in a Secret Service at a given bus address, using raw GDBus calls
 * rather than the program's own secret library. Each public function opens its own connection,
 * makes one or a few synchronous calls and reads the reply. A failed connection or call becomes an
 * empty string or nullopt, because every GError is dropped. The connection and every reply are
 * held by unique_ptrs with Unref, so they are released on each return path, the early ones
 * included.
 */
#include "keyring_bus.hpp"

#include <gio/gio.h>

#include <memory>

namespace yvo::test {

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";

// One deleter for both owned types: overload resolution picks the unref that matches the pointer
// type.
struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;
using Reply = std::unique_ptr<GVariant, Unref>;

// Authenticates and registers with the bus (the message-bus flag sends Hello), so calls can
// address the well-known secrets name. The result is null when the address cannot be reached.
Bus connect(const std::string& address) {
    return Bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// Never starts a service on demand and waits at most 10 s. A reply that fails or does not match
// `type` gives null. `parameters` is a floating variant, so the call takes ownership of it.
Reply call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
           GVariant* parameters, const char* type) {
    return Reply(g_dbus_connection_call_sync(bus, kSecrets, path.c_str(), interface, method, parameters,
                                             G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                             nullptr, nullptr));
}

// The string's bytes without a trailing NUL, as a floating value taken by whichever variant packs
// it.
GVariant* bytes(const std::string& s) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// A secret as the "plain" session carries it.
GVariant* plain_secret(const std::string& session, const std::string& value) {
    // (session, parameters, value, content type): a plain session needs no parameters, so they
    // stay empty and the value is the secret unchanged.
    return g_variant_new("(o@ay@ays)", session.c_str(), bytes(""), bytes(value), "text/plain");
}

GVariant* name_attributes(const std::string& name) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "name", name.c_str());
    return g_variant_builder_end(&b);
}

} // namespace

std::string add_other_programs_locked_keyring(const std::string& address) {
    const Bus bus = connect(address);
    if (!bus)
        return {};
    // The plain algorithm takes an empty input. The reply holds an unused output and the session
    // path that each secret below must name.
    const Reply opened = call(bus.get(), kServicePath, kService, "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!opened)
        return {};
    GVariant* unused = nullptr;
    const gchar* session_path = nullptr;
    // `&o` borrows the path from the reply, so it is copied into a string while `opened` is still
    // alive. The output variant is a new reference and is dropped at once.
    g_variant_get(opened.get(), "(v&o)", &unused, &session_path);
    g_variant_unref(unused);
    const std::string session = session_path;

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Another program"));
    // gnome-keyring's own creation call takes the password inside the secret instead of prompting
    // for it, and replies with the new collection's path.
    const Reply made =
        call(bus.get(), kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "CreateWithMasterPassword",
             g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&props),
                           plain_secret(session, "an0ther-pw")),
             "(o)");
    if (!made)
        return {};
    const gchar* keyring_path = nullptr;
    g_variant_get(made.get(), "(&o)", &keyring_path);
    const std::string keyring = keyring_path;

    // A null schema leaves out xdg:schema, so the second item carries only the name attribute.
    const struct {
        const char* name;
        const char* schema; // nullptr: none
    } items[] = {{"aprs_passcode", "org.example.OtherProgram"}, {"aprs_device_secret", nullptr}};
    for (const auto& item : items) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "name", item.name);
        if (item.schema)
            g_variant_builder_add(&attributes, "{ss}", "xdg:schema", item.schema);
        GVariantBuilder item_props;
        g_variant_builder_init(&item_props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&item_props, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string("another program's secret"));
        g_variant_builder_add(&item_props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              g_variant_builder_end(&attributes));
        // replace is FALSE, so each call adds an item. On the first failure the function returns
        // empty, and the keyring already made stays behind.
        if (!call(bus.get(), keyring, kCollection, "CreateItem",
                  g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&item_props),
                                plain_secret(session, "not-ours"), FALSE),
                  "(oo)"))
            return {};
    }
    const char* paths[] = {keyring.c_str()};
    // Locks only the new keyring. The reply lists the locked objects and a prompt path, and
    // neither is checked beyond the reply's type.
    if (!call(bus.get(), kServicePath, kService, "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)),
              "(aoo)"))
        return {};
    return keyring;
}

std::string default_keyring(const std::string& address) {
    const Bus bus = connect(address);
    if (!bus)
        return {};
    const Reply alias =
        call(bus.get(), kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias)
        return {};
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    // The service answers "/" when no collection holds the alias; that becomes the empty string.
    return std::string(path) == "/" ? std::string() : std::string(path);
}

std::optional<int> items_named(const std::string& address, const std::string& keyring,
                               const std::string& name) {
    const Bus bus = connect(address);
    if (!bus)
        return std::nullopt;
    // The collection interface's SearchItems replies with one list of matching item paths, so the
    // list's length is the count.
    const Reply found = call(bus.get(), keyring, kCollection, "SearchItems",
                             g_variant_new("(@a{ss})", name_attributes(name)), "(ao)");
    if (!found)
        return std::nullopt;
    GVariant* list = g_variant_get_child_value(found.get(), 0);
    const int n = static_cast<int>(g_variant_n_children(list));
    g_variant_unref(list);
    return n;
}

std::optional<bool> keyring_locked(const std::string& address, const std::string& keyring) {
    const Bus bus = connect(address);
    if (!bus)
        return std::nullopt;
    // Reads Locked through the standard properties interface. The (v) reply wraps the boolean in
    // one more variant, which is unpacked and released below.
    const Reply got = call(bus.get(), keyring, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kCollection, "Locked"), "(v)");
    if (!got)
        return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(got.get(), "(v)", &value);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    return locked;
}

} // namespace yvo::test
