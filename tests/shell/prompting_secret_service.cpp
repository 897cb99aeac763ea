/*
 * Stands in for a Secret Service on the session bus. Its item deletions wait on a prompt that is
 * answered as the test chooses, so a client's handling of prompts can be watched. The constructor
 * registers the service, a login collection and the default alias (both serve the same items),
 * takes the well-known name, and starts a thread that runs a private main context in which every
 * call is answered. on_method and on_property lock the mutex and dispatch by interface. The
 * handlers read and change items_ and prompts_, and register new objects as they are made. The
 * test thread reads held, deletes_asked and prompts_shown under the same mutex.
 */
#include "prompting_secret_service.hpp"

#include <chrono>

namespace yvo::test {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// The only collection. Its own path and the alias path below serve the same items_.
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// libsecret stores to the default collection at its alias's path, without reading the alias.
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// Declares every method, property and signal the objects answer. GDBus checks incoming calls
// against these declarations, so the dispatch functions see only declared methods with matching
// argument types.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg name='algorithm' type='s' direction='in'/>
      <arg name='input' type='v' direction='in'/>
      <arg name='output' type='v' direction='out'/>
      <arg name='result' type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg name='attributes' type='a{ss}' direction='in'/>
      <arg name='unlocked' type='ao' direction='out'/>
      <arg name='locked' type='ao' direction='out'/>
    </method>
    <method name='Unlock'>
      <arg name='objects' type='ao' direction='in'/>
      <arg name='unlocked' type='ao' direction='out'/>
      <arg name='prompt' type='o' direction='out'/>
    </method>
    <method name='GetSecrets'>
      <arg name='items' type='ao' direction='in'/>
      <arg name='session' type='o' direction='in'/>
      <arg name='secrets' type='a{o(oayays)}' direction='out'/>
    </method>
    <method name='ReadAlias'>
      <arg name='name' type='s' direction='in'/>
      <arg name='collection' type='o' direction='out'/>
    </method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Collection'>
    <method name='SearchItems'>
      <arg name='attributes' type='a{ss}' direction='in'/>
      <arg name='results' type='ao' direction='out'/>
    </method>
    <method name='CreateItem'>
      <arg name='properties' type='a{sv}' direction='in'/>
      <arg name='secret' type='(oayays)' direction='in'/>
      <arg name='replace' type='b' direction='in'/>
      <arg name='item' type='o' direction='out'/>
      <arg name='prompt' type='o' direction='out'/>
    </method>
    <property name='Items' type='ao' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Locked' type='b' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Item'>
    <method name='Delete'>
      <arg name='prompt' type='o' direction='out'/>
    </method>
    <method name='GetSecret'>
      <arg name='session' type='o' direction='in'/>
      <arg name='secret' type='(oayays)' direction='out'/>
    </method>
    <property name='Locked' type='b' access='read'/>
    <property name='Attributes' type='a{ss}' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Prompt'>
    <method name='Prompt'>
      <arg name='window-id' type='s' direction='in'/>
    </method>
    <method name='Dismiss'/>
    <signal name='Completed'>
      <arg name='dismissed' type='b'/>
      <arg name='result' type='v'/>
    </signal>
  </interface>
</node>)";

// The string's bytes without a NUL, as a floating value taken by whichever variant packs it.
GVariant* bytes(const std::string& s) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// A floating ao of the given paths. An empty list gives the empty array used for the locked half
// of search replies.
GVariant* paths(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    for (const auto& p : list)
        g_variant_builder_add(&b, "o", p.c_str());
    return g_variant_builder_end(&b);
}

// Wall-clock seconds since the epoch, used for the Created and Modified stamps.
guint64 now_seconds() {
    return static_cast<guint64>(g_get_real_time() / G_USEC_PER_SEC);
}

// The Secret Service error sent for an item or prompt that is gone or never existed.
void no_such_object(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                               "no such object");
}

} // namespace

PromptingSecretService::PromptingSecretService() {
    GError* error = nullptr;
    // The introspection text is fixed, so a parse failure is a programming error and aborts.
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    g_assert_no_error(error);
    // When there is no session bus, or when the connection below fails, the constructor returns
    // without a loop or thread, and the destructor skips those parts.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address)
        return;
    // A connection of its own, so its calls are answered on this service's thread and never in
    // the loop of the libsecret call under test.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_)
        return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Objects answer in the context that was the thread's default when they were registered.
    g_main_context_push_thread_default(context_);
    add_object(kServicePath, kServiceInterface);
    add_object(kCollectionPath, kCollectionInterface);
    add_object(kDefaultAliasPath, kCollectionInterface);
    // A service that just left (the daemon of another suite in this process) may hold the name
    // until the bus has seen it go; one still there after the last try is someone else's.
    for (int attempt = 0; attempt < 50 && !owns_name_; ++attempt) {
        // At most 50 tries 100 ms apart, about 4.9 s in all, stopping once the name is owned.
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // If the call to the bus itself fails, the tries stop at once and owns_name_ stays false.
        if (!reply)
            break;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        owns_name_ = answer == 1; // the primary owner
    }
    // Popped before the thread starts, so this thread's default context is restored. The service
    // thread pushes the same context, so objects that handlers register later also answer in it.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

// The order matters. The name is released first. Then the loop is quit and its thread joined, so
// no handler can run while objects are unregistered and the connection is closed. Only after that
// are the loop and context freed.
PromptingSecretService::~PromptingSecretService() {
    if (bus_ && owns_name_) {
        // Released before the next service of the test asks for it.
        if (GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                nullptr))
            g_variant_unref(reply);
    }
    // loop_ is set only after a connection exists, and the thread is always started once loop_ is
    // set, so this check also guards the join.
    if (loop_) {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    if (bus_) {
        for (guint id : registrations_)
            g_dbus_connection_unregister_object(bus_, id);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (loop_)
        g_main_loop_unref(loop_);
    if (context_)
        g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
}

// One entry per item whose name attribute equals `name`. Two items stored without replace
// therefore give two entries; no match gives an empty list.
std::vector<std::string> PromptingSecretService::held(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, item] : items_)
        if (auto it = item.attributes.find("name"); it != item.attributes.end() && it->second == name)
            out.push_back(item.secret);
    return out;
}

int PromptingSecretService::deletes_asked() const {
    std::lock_guard lock(mutex_);
    return deletes_asked_;
}

int PromptingSecretService::prompts_shown() const {
    std::lock_guard lock(mutex_);
    return prompts_shown_;
}

// A single static vtable serves every object, and `this` is passed as user data. The id is kept so
// the destructor can unregister the object. This runs from the constructor and also from handlers
// on the service thread, where the mutex is already held.
void PromptingSecretService::add_object(const std::string& path, const char* interface) {
    static const GDBusInterfaceVTable table{
        &PromptingSecretService::on_method, &PromptingSecretService::on_property, nullptr, {}};
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(bus_, path.c_str(),
                                                       g_dbus_node_info_lookup_interface(info_, interface),
                                                       &table, this, nullptr, &error);
    g_assert_no_error(error);
    registrations_.push_back(id);
}

// Holds the mutex for the whole call, so the test thread's readers never see a change half made.
// Anything not on the first three interfaces is a prompt.
void PromptingSecretService::on_method(GDBusConnection*, const gchar*, const gchar* path,
                                       const gchar* interface, const gchar* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<PromptingSecretService*>(self_ptr);
    const std::string iface = interface;
    std::lock_guard lock(self->mutex_);
    if (iface == kServiceInterface)
        self->service_call(method, parameters, invocation);
    else if (iface == kCollectionInterface)
        self->collection_call(method, parameters, invocation);
    else if (iface == kItemInterface)
        self->item_call(path, method, parameters, invocation);
    else
        self->prompt_call(path, method, invocation);
}

// The service's only property is Collections, and it lists the login path, not the alias.
// Collections are always unlocked, labelled Login, and report 0 for Created and Modified. For
// items, a path no longer in items_ gives UnknownObject, and the last case falls through to
// Attributes.
GVariant* PromptingSecretService::on_property(GDBusConnection*, const gchar*, const gchar* path,
                                              const gchar* interface, const gchar* property, GError** error,
                                              gpointer self_ptr) {
    auto* self = static_cast<PromptingSecretService*>(self_ptr);
    const std::string iface = interface, name = property;
    std::lock_guard lock(self->mutex_);
    if (iface == kServiceInterface)
        return paths({kCollectionPath});
    if (iface == kCollectionInterface) {
        if (name == "Items") {
            std::vector<std::string> list;
            for (const auto& [p, item] : self->items_)
                list.push_back(p);
            return paths(list);
        }
        if (name == "Label")
            return g_variant_new_string("Login");
        if (name == "Locked")
            return g_variant_new_boolean(FALSE);
        return g_variant_new_uint64(0);
    }
    auto it = self->items_.find(path);
    if (it == self->items_.end()) {
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such item");
        return nullptr;
    }
    const Item& item = it->second;
    if (name == "Locked")
        return g_variant_new_boolean(FALSE);
    if (name == "Label")
        return g_variant_new_string(item.label.c_str());
    if (name == "Created")
        return g_variant_new_uint64(item.created);
    if (name == "Modified")
        return g_variant_new_uint64(item.modified);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : item.attributes)
        g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
}

void PromptingSecretService::service_call(const std::string& method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation) {
    if (method == "OpenSession") {
        const gchar* algorithm = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
        // Plain only: libsecret falls back to it when its encrypted session is not supported.
        if (std::string(algorithm) != "plain") {
            g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                          G_DBUS_ERROR_NOT_SUPPORTED, "plain sessions only");
            return;
        }
        // Session paths share next_object_ with items and prompts, so every new object path is
        // unique. The session is not remembered: secrets are returned under whatever session path
        // the caller names.
        const std::string session = "/org/freedesktop/secrets/session/s" + std::to_string(++next_object_);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
    } else if (method == "SearchItems") {
        GVariant* attributes = g_variant_get_child_value(parameters, 0);
        GVariant* found = paths(search(attributes));
        g_variant_unref(attributes);
        // Every match is reported as unlocked, because nothing here is ever locked.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", found, paths({})));
    } else if (method == "Unlock") {
        // Nothing here is ever locked.
        GVariant* objects = g_variant_get_child_value(parameters, 0);
        // Each requested object comes back as unlocked, with "/" as the prompt path, which means
        // no prompt is needed.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
    } else if (method == "GetSecrets") {
        GVariantIter* list = nullptr;
        const gchar* session = nullptr;
        // Paths not found in items_ are left out of the result rather than failing the call. The
        // iterator made from "ao" is owned here and freed below.
        g_variant_get(parameters, "(ao&o)", &list, &session);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
        const gchar* p = nullptr;
        while (g_variant_iter_next(list, "&o", &p))
            if (auto it = items_.find(p); it != items_.end())
                g_variant_builder_add(&b, "{o@(oayays)}", p, secret_of(it->second, session));
        g_variant_iter_free(list);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
    } else {
        // The only other declared method is ReadAlias. "default" names the login collection; any
        // other alias gives "/", meaning none.
        const gchar* alias = nullptr;
        g_variant_get(parameters, "(&s)", &alias);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(o)", std::string(alias) == "default" ? kCollectionPath : "/"));
    }
}

void PromptingSecretService::collection_call(const std::string& method, GVariant* parameters,
                                             GDBusMethodInvocation* invocation) {
    if (method == "SearchItems") {
        GVariant* attributes = g_variant_get_child_value(parameters, 0);
        GVariant* found = paths(search(attributes));
        g_variant_unref(attributes);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", found));
        return;
    }
    // The only other declared collection method is CreateItem. The properties, parameters and
    // value are new references and are released before the reply.
    GVariant* properties = nullptr;
    const gchar* session = nullptr;
    GVariant* parameters_in = nullptr;
    GVariant* value = nullptr;
    const gchar* content_type = nullptr;
    gboolean replace = FALSE;
    g_variant_get(parameters, "(@a{sv}(&o@ay@ay&s)b)", &properties, &session, &parameters_in, &value,
                  &content_type, &replace);
    Item item;
    item.content_type = content_type;
    gsize size = 0;
    // An empty secret can arrive with no data, hence the empty-string fallback with size 0.
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    item.secret.assign(data ? data : "", size);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label))
        item.label = label;
    if (GVariant* attributes = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                                      G_VARIANT_TYPE("a{ss}"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, attributes);
        const gchar *k = nullptr, *v = nullptr;
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v))
            item.attributes[k] = v;
        g_variant_unref(attributes);
    }
    item.created = item.modified = now_seconds();
    std::string path;
    // With replace, an existing item whose whole attribute map equals the new one is overwritten
    // and keeps its path and creation time. Only an exact match counts: {name: a} does not replace
    // {name: a, xdg:schema: s}. Without replace, or when nothing matches, a new path and object
    // are made, so two items can share the same attributes.
    if (replace)
        for (auto& [p, held] : items_)
            if (held.attributes == item.attributes) {
                item.created = held.created;
                held = item;
                path = p;
                break;
            }
    if (path.empty()) {
        path = std::string(kCollectionPath) + "/i" + std::to_string(++next_object_);
        items_[path] = item;
        add_object(path, kItemInterface);
    }
    g_variant_unref(properties);
    g_variant_unref(parameters_in);
    g_variant_unref(value);
    // The "/" prompt path tells the client the item was made without a prompt.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", path.c_str(), "/"));
}

void PromptingSecretService::item_call(const std::string& path, const std::string& method,
                                       GVariant* parameters, GDBusMethodInvocation* invocation) {
    // A deleted item keeps its registered object but is gone from items_, so every later call to
    // it gets NoSuchObject.
    auto it = items_.find(path);
    if (it == items_.end()) {
        no_such_object(invocation);
        return;
    }
    if (method == "GetSecret") {
        const gchar* session = nullptr;
        g_variant_get(parameters, "(&o)", &session);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@(oayays))", secret_of(it->second, session)));
        return;
    }
    // Asks first: the item goes once the prompt is confirmed.
    ++deletes_asked_;
    // Delete only counts the request and opens a prompt object that points at the item. Nothing is
    // removed until prompt_call completes that prompt.
    const std::string prompt = "/org/freedesktop/secrets/prompt/p" + std::to_string(++next_object_);
    prompts_[prompt] = Prompt{path, false};
    add_object(prompt, kPromptInterface);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", prompt.c_str()));
}

void PromptingSecretService::prompt_call(const std::string& path, const std::string& method,
                                         GDBusMethodInvocation* invocation) {
    auto it = prompts_.find(path);
    // A prompt answers once. After Prompt or Dismiss has completed it, any further call gets
    // NoSuchObject.
    if (it == prompts_.end() || it->second.done) {
        no_such_object(invocation);
        return;
    }
    // Dismiss always dismisses. Prompt counts one shown prompt, then dismisses or confirms
    // depending on answer_.
    const bool shown = method == "Prompt";
    if (shown)
        ++prompts_shown_;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The answer comes after the call returned, as the user's would.
    complete(path, !shown || answer_ == Answer::dismiss);
}

// Confirming erases the item the prompt was made for, and erasing an item that is already gone
// changes nothing. The Completed signal is sent from the prompt's own path, where the client
// listens for it.
void PromptingSecretService::complete(const std::string& path, bool dismissed) {
    Prompt& prompt = prompts_[path];
    prompt.done = true;
    if (!dismissed)
        items_.erase(prompt.item);
    // A delete has nothing to answer.
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), kPromptInterface, "Completed",
                                  g_variant_new("(bv)", dismissed, g_variant_new_string("")), nullptr);
}

// An item matches when it has every requested pair with an equal value; extra attributes on the
// item do not matter, and an empty request matches every item. For example, {name: a} matches
// {name: a, xdg:schema: s} but not {name: b}.
std::vector<std::string> PromptingSecretService::search(GVariant* attributes) const {
    std::vector<std::string> found;
    for (const auto& [path, item] : items_) {
        GVariantIter iter;
        g_variant_iter_init(&iter, attributes);
        const gchar *k = nullptr, *v = nullptr;
        bool matches = true;
        while (matches && g_variant_iter_next(&iter, "{&s&s}", &k, &v)) {
            auto a = item.attributes.find(k);
            matches = a != item.attributes.end() && a->second == v;
        }
        if (matches)
            found.push_back(path);
    }
    return found;
}

// The stored secret in plain-session form: the caller's session path, empty parameters, the
// secret's bytes and its stored content type.
GVariant* PromptingSecretService::secret_of(const Item& item, const std::string& session) const {
    return g_variant_new("(o@ay@ays)", session.c_str(), bytes(""), bytes(item.secret),
                         item.content_type.c_str());
}

} // namespace yvo::test
