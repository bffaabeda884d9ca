/*
 * Fills the whole widget with its token's theme colour, looked up again on every paint.
 */
#include "ui/kit/token_fill.hpp"

#include <QPainter>

namespace kestrune {

TokenFill::TokenFill(const ColorToken& token, QWidget* parent) : QWidget(parent), token_(token) {}

void TokenFill::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::color(token_, this)); }

}  // namespace kestrune
