/*
 * Builds the toolkit palette for one theme mode by resolving each colour token once against that
 * mode. Every role is first filled the same way in all three colour groups. The disabled group is
 * then overridden for text and selection, so disabled widgets read as dimmed. The palette holds
 * fixed colours rather than tokens, so a change of mode needs a new palette from this function.
 */
#include "ui/kit/theme_palette.hpp"

#include "ui/kit/theme.hpp"

namespace kestrune {

QPalette themePalette(ThemeMode mode) {
  const auto c = [mode](const ColorToken& token) { return token.resolved(mode); };
  QPalette palette;
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, c(Theme::background));
    palette.setColor(group, QPalette::WindowText, c(Theme::textPrimary));
    palette.setColor(group, QPalette::Base, c(Theme::card));
    palette.setColor(group, QPalette::AlternateBase, c(Theme::surfaceSubtle));
    palette.setColor(group, QPalette::ToolTipBase, c(Theme::card));
    palette.setColor(group, QPalette::ToolTipText, c(Theme::textPrimary));
    palette.setColor(group, QPalette::PlaceholderText, c(Theme::textSecondary));
    palette.setColor(group, QPalette::Text, c(Theme::textPrimary));
    palette.setColor(group, QPalette::Button, c(Theme::control));
    palette.setColor(group, QPalette::ButtonText, c(Theme::textPrimary));
    palette.setColor(group, QPalette::BrightText, c(Theme::onAccent));
    palette.setColor(group, QPalette::Highlight, c(Theme::accent));
    palette.setColor(group, QPalette::HighlightedText, c(Theme::onAccent));
    palette.setColor(group, QPalette::Link, c(Theme::accentText));
    palette.setColor(group, QPalette::LinkVisited, c(Theme::accentText));
    // The bevel shades of styles that draw frames from the palette.
    palette.setColor(group, QPalette::Light, c(Theme::card));
    palette.setColor(group, QPalette::Midlight, c(Theme::controlHover));
    palette.setColor(group, QPalette::Mid, c(Theme::border));
    palette.setColor(group, QPalette::Dark, c(Theme::border));
    palette.setColor(group, QPalette::Shadow, Theme::shadow());
  }
  // This runs after the loop on purpose: it replaces the text colours the loop has just set for
  // the Disabled group with the disabled text colour.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
    palette.setColor(QPalette::Disabled, role, c(Theme::textDisabled));
  }
  // A disabled selection sits on the plain control colour with disabled text instead of on the
  // accent, so it no longer stands out as active.
  palette.setColor(QPalette::Disabled, QPalette::Highlight, c(Theme::control));
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, c(Theme::textDisabled));
  return palette;
}

}  // namespace kestrune
