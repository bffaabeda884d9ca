#include "ui/kit/safe_display_text.hpp"

#include <QLabel>

namespace kestrune {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isUnsafe(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;       // C0, DEL, C1
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;  // bidi marks
  if (c >= 0x202A && c <= 0x202E) return true;                 // embeddings, overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                 // isolates
  if (c == 0x2028 || c == 0x2029) return true;                 // line, paragraph separators
  return false;
}

}  // namespace

QString safeDisplayText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const char32_t c : text.toUcs4()) {
    const char32_t shown = isUnsafe(c) ? kReplacement : c;
    // Unpaired surrogates come out of toUcs4 as themselves; show them as the replacement too.
    if (shown >= 0xD800 && shown <= 0xDFFF) {
      out.append(QChar(static_cast<char16_t>(kReplacement)));
    } else {
      out.append(QString::fromUcs4(&shown, 1));
    }
  }
  return out;
}

void setSafeLabelText(QLabel& label, const QString& text) {
  label.setTextFormat(Qt::PlainText);
  label.setText(safeDisplayText(text));
}

// Escaped text alone may not look like markup, and Qt would then show the entities; the <qt>
// tag makes the tip rich text, in which the entities read as the characters they stand for.
QString safeToolTipText(const QString& text) {
  return QStringLiteral("<qt>") + safeDisplayText(text).toHtmlEscaped() + QStringLiteral("</qt>");
}

QString safeMenuText(const QString& text) {
  return safeDisplayText(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace kestrune
