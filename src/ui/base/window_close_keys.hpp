#pragma once
// Every window of the desktop closes with its Close Window command, Ctrl+W on Linux desktops;
// a secondary window whose Escape means nothing else closes with Escape too. The keys work
// wherever the keyboard is in the window; an open menu or a question in front of it takes them
// first.

class QWidget;

namespace kestrune {

enum class EscapeCloses : bool { no = false, yes = true };

// Installs the keys on `window`, which they close as its title bar's close button does.
void closeWindowFromKeyboard(QWidget& window, EscapeCloses escape);

}  // namespace kestrune
