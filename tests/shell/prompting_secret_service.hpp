// A Secret Service of the tests' own on the session bus: as much of org.freedesktop.Secret as
// libsecret needs to store, look up and delete, in one unlocked collection, with secrets sent in
// the plain. Like a keyring that asks before it deletes, Item.Delete answers a prompt, and the
// item goes only once that prompt is confirmed.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yvo::test {

class PromptingSecretService {
  public:
    // How a delete prompt is answered once shown.
    enum class Answer { confirm, dismiss };

    // Takes org.freedesktop.secrets on the session bus, unless something else holds it already;
    // answers on a thread of its own.
    PromptingSecretService();
    ~PromptingSecretService();
    PromptingSecretService(const PromptingSecretService&) = delete;
    PromptingSecretService& operator=(const PromptingSecretService&) = delete;

    // False when another service holds the name: nothing may be stored then, it is not ours.
    bool owns_name() const { return owns_name_; }
    void answer_deletes(Answer answer) { answer_ = answer; }

    // The secrets of the items whose attribute "name" is `name`, as the service holds them.
    std::vector<std::string> held(const std::string& name) const;
    int deletes_asked() const;
    int prompts_shown() const;

  private:
    struct Item {
        std::map<std::string, std::string> attributes;
        std::string label, secret, content_type;
        guint64 created = 0, modified = 0;
    };
    struct Prompt {
        std::string item; // deleted once confirmed
        bool done = false;
    };

    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer self);
    void service_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void collection_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void item_call(const std::string& path, const std::string& method, GVariant* parameters,
                   GDBusMethodInvocation* invocation);
    void prompt_call(const std::string& path, const std::string& method, GDBusMethodInvocation* invocation);
    void complete(const std::string& path, bool dismissed);
    std::vector<std::string> search(GVariant* attributes) const;
    GVariant* secret_of(const Item& item, const std::string& session) const;
    void add_object(const std::string& path, const char* interface);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    std::vector<guint> registrations_;
    std::thread thread_;
    bool owns_name_ = false;
    std::atomic<Answer> answer_{Answer::confirm};

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_; // by object path
    std::map<std::string, Prompt> prompts_;
    int next_object_ = 0;
    int deletes_asked_ = 0;
    int prompts_shown_ = 0;
};

} // namespace yvo::test
