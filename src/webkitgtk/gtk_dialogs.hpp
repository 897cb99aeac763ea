// Native open and save dialogs of GTK.
#pragma once

#include "../shell/commands.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace yvo::shell {

std::unique_ptr<DialogProvider> make_gtk_dialog_provider(std::function<GtkWindow*()> parent);

} // namespace yvo::shell
