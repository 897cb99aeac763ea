/*
 * Wraps GTK's native file choosers as a DialogProvider: one for opening files or a folder, one for
 * saving. Each call builds a dialog from its options (filters, starting place, multiple selection)
 * and shows it modal over whatever window the parent callback returns at that moment. The call
 * then returns at once. The result reaches the caller's done callback from the dialog's "response"
 * handler. A heap Pending record carries the dialog and the callback into that handler, which
 * frees the record and releases the dialog.
 */
#include "gtk_dialogs.hpp"

#include <cctype>
#include <filesystem>

namespace yvo::shell {

namespace {

// "adi" -> "*.[aA][dD][iI]": GTK patterns are case-sensitive, file names from other systems are not.
std::string case_insensitive_pattern(const std::string& ext) {
    // Each letter becomes a bracket of its lower and upper case, e.g. "Tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]"; other characters pass through unchanged.
    std::string p = "*.";
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Glob metacharacters are bracketed so they match themselves, e.g. "a?" gives
            // "*.[aA][?]" rather than matching any second character.
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
}

// Without a folder of its own an open dialog starts in "Recent", where its location entry has no
// folder to complete against: every path typed there logs Gtk-CRITICAL lines (and a save dialog
// would start wherever the program happened to be started).
void start_in_home(GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

// Keeps the callback with the dialog until its one response.
template <typename Done> struct Pending {
    GtkFileChooserNative* dialog;
    Done done;
};

class GtkDialogProvider : public DialogProvider {
  public:
    // The parent callback is asked each time a dialog opens, so a dialog sits over the window
    // current then, or over none if it returns null.
    explicit GtkDialogProvider(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    void open(const OpenDialogOptions& o,
              std::function<void(std::optional<std::vector<std::string>>)> done) override {
        const auto action =
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            o.title.empty() ? (o.directory ? "选择文件夹" : "打开文件") : o.title.c_str(), parent_(), action,
            nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        add_filters(chooser, o.filters);
        std::error_code ec; // a default path the system cannot look at is just not used
        // Only an absolute path is used. A directory becomes the starting folder; any other path,
        // existing or not, is preselected as a file name. A relative or empty path starts in the
        // home folder.
        if (!o.default_path.empty() && o.default_path.front() == '/') {
            if (std::filesystem::is_directory(o.default_path, ec))
                gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
            else
                gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
        } else {
            start_in_home(chooser);
        }
        using P = Pending<std::function<void(std::optional<std::vector<std::string>>)>>;
        // Released only in the response handler, which takes it back into a unique_ptr so it is
        // freed on every path through that handler.
        auto* pending = new P{dialog, std::move(done)};
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<P> p(static_cast<P*>(data));
                             std::optional<std::vector<std::string>> picked;
                             // Cancel or closing the dialog gives an empty optional; an accept
                             // with nothing picked gives an empty vector.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 picked.emplace();
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* l = files; l; l = l->next) {
                                     picked->emplace_back(static_cast<char*>(l->data));
                                     // The list and its strings belong to the caller, so each name
                                     // is copied before it is freed.
                                     g_free(l->data);
                                 }
                                 g_slist_free(files);
                             }
                             // Drops the reference gtk_file_chooser_native_new returned; nothing
                             // uses the dialog after this.
                             g_object_unref(p->dialog);
                             p->done(std::move(picked));
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void save(const SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(o.title.empty() ? "保存文件" : o.title.c_str(), parent_(),
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // GTK asks before an existing file is replaced.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_create_folders(chooser, o.can_create_directories);
        add_filters(chooser, o.filters);
        if (!o.default_path.empty()) {
            const std::filesystem::path p(o.default_path);
            std::error_code ec;
            // E.g. "/home/u/report.pdf" with an existing "/home/u" opens there with the name
            // "report.pdf"; "notes.txt" starts in the home folder named "notes.txt"; "/tmp/dir/"
            // has an empty filename, so only the folder is set.
            if (p.is_absolute() && std::filesystem::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            else
                start_in_home(chooser);
            if (!p.filename().empty())
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            start_in_home(chooser);
        }
        using P = Pending<std::function<void(std::optional<std::string>)>>;
        auto* pending = new P{dialog, std::move(done)};
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<P> p(static_cast<P*>(data));
                             std::optional<std::string> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // An accept that yields no file name still reports nothing
                                 // chosen.
                                 if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                     chosen = f;
                                     g_free(f);
                                 }
                             }
                             g_object_unref(p->dialog);
                             p->done(std::move(chosen));
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

  private:
    std::function<GtkWindow*()> parent_;
};

} // namespace

std::unique_ptr<DialogProvider> make_gtk_dialog_provider(std::function<GtkWindow*()> parent) {
    return std::make_unique<GtkDialogProvider>(std::move(parent));
}

} // namespace yvo::shell
