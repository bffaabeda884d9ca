#pragma once
// Text that came from a card (file and folder names, camera models) shown on screen. A name is
// hostile: it may carry markup that a rich-text label would render, an ampersand that a menu
// would take for a mnemonic, bidirectional controls that make "photo<U+202E>gpj.exe" read as a
// photo, or control characters. Every screen shows such text only through these helpers.

#include <QString>

class QLabel;

namespace kestrune {

// The text with every bidirectional formatting character and every control character (C0, C1,
// line and paragraph separators) replaced by U+FFFD, so that it reads in its stored order.
QString safeDisplayText(const QString& text);

// For a label: sets the text as plain text, never interpreted as markup.
void setSafeLabelText(QLabel& label, const QString& text);

// For a tool tip (which Qt renders as rich text when it looks like markup): neutralised and
// HTML-escaped.
QString safeToolTipText(const QString& text);

// For a menu item or a button title: neutralised, each '&' doubled so that none is a mnemonic.
QString safeMenuText(const QString& text);

}  // namespace kestrune
