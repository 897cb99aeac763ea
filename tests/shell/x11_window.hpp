// What the X server knows about a shell window, as a window manager would see it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct X11WindowState {
    bool viewable = false;
    // The client area, relative to the root window.
    int x = 0, y = 0, width = 0, height = 0;
    // The frame a window manager drew around it (zero without one).
    int frame_left = 0, frame_right = 0, frame_top = 0, frame_bottom = 0;
    int root_width = 0, root_height = 0;
    // WM_NORMAL_HINTS
    bool has_min_size = false, has_max_size = false;
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    // WM_CLASS
    std::string instance_name, class_name;
};

// The top-level window of process `pid` whose _NET_WM_NAME is `title`.
std::optional<X11WindowState> window_state_titled(const std::string& title, long pid);
// Asks for a new client size, as a user dragging the border does.
bool resize_window_titled(const std::string& title, long pid, int width, int height);
// Top-level windows of any program, by their WM_CLASS class ("Gcr-prompter" for the keyring's
// prompts), that are on the screen: how many, and asking each to close as its close button would.
int count_viewable_windows_of_class(const std::string& cls);
int close_windows_of_class(const std::string& cls);
// Gives the keyboard to the top-level window of process `pid` titled `title` and presses the
// key (an X keysym name such as "Return") in it.
bool press_key_in_window_titled(const std::string& title, long pid, const std::string& key);
// Gives the keyboard to the one window on the screen of WM_CLASS class `cls` and presses the keys
// (X keysym names: "p", "1", "Tab", "Return") in it, one after the other.
bool press_keys_in_window_of_class(const std::string& cls, const std::vector<std::string>& keys);
