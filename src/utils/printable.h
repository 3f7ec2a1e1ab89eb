// Texts from outside (the gateway, a device, OpenVPN, the user's files) on
// their way to the terminal or the log: control characters could move the
// cursor, rewrite the screen or the window title, or answer back to the
// terminal, so they become "?".
#pragma once
#include <string>

// Replaces every control character but the tab (C0, DEL, and C1 written as
// UTF-8), and every byte that is not part of valid UTF-8, by "?". With
// keepLineFeeds the line feed stays too, for texts that are lines by nature.
std::string printable(const std::string& text, bool keepLineFeeds = false);
