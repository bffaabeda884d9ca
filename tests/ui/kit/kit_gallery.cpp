/*
 * Builds the design-kit gallery window. The constructor styles the window for the given mode and
 * stacks three bands of titled sections, separated by horizontal dividers. Each section's content
 * comes from one private builder. While building, the builders record widgets in hovered_,
 * pressed_ and focused_, and they bind the pickers and toasts to the gallery's own fields. stage()
 * later puts the recorded widgets into their hover, pressed and keyboard-focus states, so it has
 * something to act on only after the constructor has run all the builders.
 */
#include "kit_gallery.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kit_fixture.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/kit/adaptive_row.hpp"
#include "ui/kit/appearance_picker.hpp"
#include "ui/kit/check_row.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/key_cap.hpp"
#include "ui/kit/picker_wrap_layout.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/segmented_picker.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"

namespace kestrune::testing {

namespace {

// Secondary-colour caption label used for every row and column heading in the gallery; it is
// returned without a parent and is owned by whichever layout it is added to.
ThemedLabel* caption(const QString& text) {
  return new ThemedLabel(text, Theme::textSecondary, Theme::Typography::caption());
}

// A section: its heading, then the content.
QWidget* section(const QString& title, QWidget* content) {
  // The box has no parent here; it is reparented when the caller adds it to one of the page
  // layouts.
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  // Zero margins, so the gap between sections comes only from the outer layouts' spacing.
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new SectionLabel(title));
  column->addWidget(content);
  return box;
}

// Passing the owner installs the layout on that widget, so callers only add children and never
// call setLayout themselves.
QHBoxLayout* row(QWidget* owner, int spacing = 12) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

// Builds the whole page up front, so every recording that stage() relies on is already in place
// once construction returns.
KitGallery::KitGallery(ThemeMode mode, AppearanceController& appearance, QWidget* parent)
    : QWidget(parent), appearance_(appearance) {
  // The styler is parented to the gallery and is deleted with it; only the mode varies, and the
  // remaining flags are passed as they stand.
  new ThemedWindowStyler(this, {mode, false, true, false});
  setWindowTitle(QStringLiteral("Design kit"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(28, 24, 28, 24);
  page->setSpacing(16);

  auto* top = new QHBoxLayout();
  top->setSpacing(36);
  // Stretch 0 with top alignment keeps the buttons grid at its natural size, while the right-hand
  // column gets stretch 1 and takes the spare width.
  top->addWidget(section(QStringLiteral("Buttons"), buttons()), 0, Qt::AlignTop);
  auto* right = new QVBoxLayout();
  right->setSpacing(16);
  right->addWidget(section(QStringLiteral("Segmented pickers"), pickers()));
  right->addWidget(section(QStringLiteral("Toggles"), toggles()));
  // Pushes pickers and toggles to the top when the buttons grid is the taller of the two.
  right->addStretch(1);
  top->addLayout(right, 1);
  page->addLayout(top);
  page->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator));

  auto* middle = new QHBoxLayout();
  middle->setSpacing(36);
  middle->addWidget(section(QStringLiteral("Rows, key caps, dividers"), rows()), 0, Qt::AlignTop);
  middle->addWidget(section(QStringLiteral("Cards and panels"), surfaces()), 0, Qt::AlignTop);
  // Only the progress section stretches, so the rows and surfaces sections keep their natural
  // widths.
  middle->addWidget(section(QStringLiteral("Progress"), progress()), 1, Qt::AlignTop);
  page->addLayout(middle);
  page->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator));

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(36);
  bottom->addWidget(section(QStringLiteral("Toasts"), toasts()), 0, Qt::AlignTop);
  bottom->addWidget(section(QStringLiteral("Wrap layout and adaptive row"), layouts()), 1, Qt::AlignTop);
  page->addLayout(bottom);
  // Keeps all three bands at the top when the window is taller than their content.
  page->addStretch(1);
}

// Grid of every button kind (rows) against every state (columns). Row 0 holds the state headings,
// and column 0 holds the kind names.
QWidget* KitGallery::buttons() {
  auto* grid = new QWidget();
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setHorizontalSpacing(18);
  layout->setVerticalSpacing(12);
  const QStringList columns = {QString(), QStringLiteral("At rest"), QStringLiteral("Pointer over"),
                               QStringLiteral("Pressed"), QStringLiteral("Disabled")};
  // The loop starts at 1 because column 0's heading is the empty string, which leaves the corner
  // cell blank.
  for (int c = 1; c < columns.size(); ++c) layout->addWidget(caption(columns[c]), 0, c);
  // name is the row caption, title is the button text, and symbol is null when the button has no
  // symbol.
  struct Kind {
    const char* name;
    const char* title;
    VeltraButtonStyle style;
    const char* symbol;
  };
  const std::vector<Kind> kinds = {
      {"primary, main", "Scan for Photos", PrimaryButtonStyle{VeltraControlSize::main}, nullptr},
      {"primary, compact", "Recover", PrimaryButtonStyle{VeltraControlSize::compact}, nullptr},
      {"secondary, main", "Open Image", SecondaryButtonStyle{VeltraControlSize::main}, nullptr},
      {"secondary, compact", "Rescan", SecondaryButtonStyle{VeltraControlSize::compact}, nullptr},
      {"ghost, compact", "Help", GhostButtonStyle{VeltraControlSize::compact, false}, "questionmark.circle"},
      {"ghost, icon only", "Settings", GhostButtonStyle{VeltraControlSize::compact, true}, "gearshape"},
      {"ghost, icon only, main", "Settings", GhostButtonStyle{VeltraControlSize::main, true}, "gearshape"},
      {"pill, neutral", "Resume", PillButtonStyle{PillButtonStyle::Tone::neutral}, nullptr},
      {"pill, warning", "Card unreliable", PillButtonStyle{PillButtonStyle::Tone::warning}, "exclamationmark.triangle"},
  };
  for (int r = 0; r < static_cast<int>(kinds.size()); ++r) {
    const Kind& kind = kinds[static_cast<std::size_t>(r)];
    layout->addWidget(caption(QString::fromLatin1(kind.name)), r + 1, 0);
    // Four copies per kind, one per state column. Hover and pressed cannot be shown at
    // construction, so those buttons are recorded for stage(). The disabled column is switched off
    // right away.
    for (int c = 1; c <= 4; ++c) {
      auto* button = new VeltraButton(QString::fromLatin1(kind.title), kind.style);
      if (kind.symbol != nullptr) button->setSymbol(kind.symbol);
      layout->addWidget(button, r + 1, c, Qt::AlignLeft | Qt::AlignVCenter);
      if (c == 2) hovered_.push_back(button);
      if (c == 3) pressed_.push_back(button);
      if (c == 4) button->setEnabled(false);
      // Only the at-rest copy of the first kind becomes the keyboard-focused button.
      if (r == 0 && c == 1) focused_ = button;
    }
  }
  // The note goes one row below the last kind: with 9 kinds that is row 10, spanning columns 1 and
  // 2.
  layout->addWidget(caption(QStringLiteral("(focused: the first)")), static_cast<int>(kinds.size()) + 1, 1, 1, 2);
  return grid;
}

QWidget* KitGallery::pickers() {
  auto* box = new QWidget();
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(10);
  // The getter and setter capture the field by reference. Pickers given the same field therefore
  // read and write the same QVariant; here both Page pickers share page_.
  const auto binding = [](QVariant& value) {
    return SegmentedPicker::Binding{[&value] { return value; }, [&value](const QVariant& v) { value = v; }};
  };
  // Each segment has an id, a title, a symbol and a fourth optional text, left empty for these
  // pages.
  const std::vector<SegmentedPicker::Segment> pages = {
      {QStringLiteral("general"), QStringLiteral("General"), "gearshape", std::nullopt},
      {QStringLiteral("results"), QStringLiteral("Results"), "photo", std::nullopt},
      {QStringLiteral("recovery"), QStringLiteral("Recovery"), "folder", std::nullopt},
  };
  const std::vector<SegmentedPicker::Segment> sizes = {
      {QStringLiteral("small"), QStringLiteral("Small"), "square.grid.3x3", QStringLiteral("Small thumbnails")},
      {QStringLiteral("medium"), QStringLiteral("Medium"), "square.grid.2x2", QStringLiteral("Medium thumbnails")},
  };
  // r is captured by reference, so each add() call places its caption and picker on the next free
  // row.
  int r = 0;
  const auto add = [&](const char* name, QWidget* picker) {
    grid->addWidget(caption(QString::fromLatin1(name)), r, 0);
    grid->addWidget(picker, r, 1, Qt::AlignLeft);
    ++r;
  };
  auto* titles = new SegmentedPicker(QStringLiteral("Page"), binding(page_), pages,
                                     SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact);
  add("titles, compact", titles);
  // The segment button at index 2 of the compact titles picker is recorded so stage() can hover
  // it.
  hovered_.push_back(titles->segmentButton(2));
  add("icons, compact", new SegmentedPicker(QStringLiteral("Thumbnail size"), binding(thumbnailSize_), sizes,
                                            SegmentedPicker::Presentation::iconOnly, VeltraControlSize::compact));
  add("icons and titles, main",
      new SegmentedPicker(QStringLiteral("Page"), binding(page_), pages, SegmentedPicker::Presentation::iconAndTitle,
                          VeltraControlSize::main));
  // Both appearance pickers take the controller the gallery was given, so they reflect the mode
  // set on it by the caller.
  add("appearance, icons", new AppearancePicker(appearance_, SegmentedPicker::Presentation::iconOnly,
                                                QStringLiteral("workflow.header.appearance")));
  add("appearance, icons and titles", new AppearancePicker(appearance_, SegmentedPicker::Presentation::iconAndTitle,
                                                           QStringLiteral("settings.appearance")));
  // Shares thumbnailSize_ with the icons picker above, but it is disabled before it is placed.
  auto* disabled = new SegmentedPicker(QStringLiteral("Thumbnail size"), binding(thumbnailSize_), sizes,
                                       SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact);
  disabled->setEnabled(false);
  add("disabled", disabled);
  return box;
}

// Row 0 holds checkboxes off, on and to-be-hovered; row 1 holds disabled checkboxes off and on;
// row 2 holds switches off, on and disabled-on.
QWidget* KitGallery::toggles() {
  auto* box = new QWidget();
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(10);
  auto* off = new ThemedCheckbox(QStringLiteral("Use original names"));
  auto* on = new ThemedCheckbox(QStringLiteral("Skip exact duplicates"));
  on->setChecked(true);
  auto* hover = new ThemedCheckbox(QStringLiteral("Pointer over"));
  // Looks the same as the off checkbox until stage() hovers it.
  hovered_.push_back(hover);
  auto* disabledOff = new ThemedCheckbox(QStringLiteral("Disabled"));
  disabledOff->setEnabled(false);
  auto* disabledOn = new ThemedCheckbox(QStringLiteral("Disabled, on"));
  disabledOn->setChecked(true);
  disabledOn->setEnabled(false);
  grid->addWidget(off, 0, 0);
  grid->addWidget(on, 0, 1);
  grid->addWidget(hover, 0, 2);
  grid->addWidget(disabledOff, 1, 0);
  grid->addWidget(disabledOn, 1, 1);
  auto* switchOff = new ThemedSwitch(QStringLiteral("Only intact"));
  auto* switchOn = new ThemedSwitch(QStringLiteral("Reveal after recovery"));
  switchOn->setChecked(true);
  auto* switchDisabled = new ThemedSwitch(QStringLiteral("Disabled, on"));
  switchDisabled->setChecked(true);
  switchDisabled->setEnabled(false);
  grid->addWidget(switchOff, 2, 0);
  grid->addWidget(switchOn, 2, 1);
  grid->addWidget(switchDisabled, 2, 2);
  return box;
}

QWidget* KitGallery::rows() {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  // The fixed width makes the long camera-model title wider than the rail, which shows how a
  // CheckRow treats text that does not fit.
  auto* rail = new QWidget();
  rail->setFixedWidth(260);
  themedCard(rail);
  auto* list = new QVBoxLayout(rail);
  list->setContentsMargins(12, 10, 12, 10);
  list->setSpacing(0);
  list->addWidget(new SectionLabel(QStringLiteral("File type")));
  list->addSpacing(4);
  // The count is optional: 1234, 56, 7 and 0 are shown as numbers, and the last row passes
  // std::nullopt for no count.
  auto* jpeg = new CheckRow(QStringLiteral("JPEG"), 1234);
  jpeg->setChecked(true);
  list->addWidget(jpeg);
  list->addWidget(new CheckRow(QStringLiteral("HEIC"), 56));
  list->addWidget(new CheckRow(QStringLiteral("A camera model with a very long name indeed"), 7));
  auto* raw = new CheckRow(QStringLiteral("RAW (disabled)"), 0);
  raw->setEnabled(false);
  list->addWidget(raw);
  list->addWidget(new CheckRow(QStringLiteral("No count"), std::nullopt));
  column->addWidget(rail);

  auto* keys = new QWidget();
  auto* keyRow = row(keys, 8);
  // The literals are narrow UTF-8 strings, so they go through QString::fromUtf8 rather than
  // fromLatin1.
  for (const char* shortcut : {"\u2318F", "\u21E7\u2318F", "\u2318,", "\u2318O", "K"}) {
    keyRow->addWidget(new KeyCap(QString::fromUtf8(shortcut)));
  }
  keyRow->addStretch(1);
  column->addWidget(keys);

  // The two horizontal roles are placed one under the other for comparison.
  column->addWidget(caption(QStringLiteral("hairline, then separator")));
  column->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::hairline));
  column->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator));
  auto* bar = new QWidget();
  auto* barRow = row(bar, 8);
  // A vertical separator between two ghost buttons shows the divider inside a toolbar-like row.
  barRow->addWidget(new VeltraButton(QStringLiteral("Back"), GhostButtonStyle{}));
  barRow->addWidget(new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator));
  barRow->addWidget(new VeltraButton(QStringLiteral("Forward"), GhostButtonStyle{}));
  barRow->addStretch(1);
  column->addWidget(bar);
  return box;
}

QWidget* KitGallery::surfaces() {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // Two passes: false builds a card, true builds a panel. The label text and radius caption follow
  // the flag.
  for (const bool panel : {false, true}) {
    auto* surface = new QWidget();
    // A fixed size makes the card and the panel directly comparable.
    surface->setFixedSize(200, 84);
    if (panel) {
      PanelBackground::apply(surface);
    } else {
      CardBackground::apply(surface);
    }
    auto* inside = new QVBoxLayout(surface);
    inside->setContentsMargins(14, 12, 14, 12);
    inside->addWidget(new ThemedLabel(panel ? QStringLiteral("Panel") : QStringLiteral("Card"), Theme::textPrimary,
                                      Theme::Typography::identity()));
    inside->addWidget(caption(panel ? QStringLiteral("corner radius 10") : QStringLiteral("corner radius 8")));
    inside->addStretch(1);
    column->addWidget(surface);
  }
  return box;
}

QWidget* KitGallery::progress() {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Values are fractions from 0 to 1; std::nullopt gives the indeterminate bar.
  const std::vector<std::pair<std::optional<double>, const char*>> bars = {
      {0.0, "0 % (a dot)"}, {0.5, "50 %"}, {1.0, "100 %"}, {std::nullopt, "indeterminate (reduced motion: at rest)"}};
  for (const auto& [value, name] : bars) {
    column->addWidget(caption(QString::fromLatin1(name)));
    column->addWidget(new VeltraProgressBar(value, QStringLiteral("Scan progress")));
  }
  column->addStretch(1);
  // Keeps the bars at least 240 wide even though the section is laid out with top alignment.
  box->setMinimumWidth(240);
  return box;
}

QWidget* KitGallery::toasts() {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // Both messages live in the gallery's members, so the presenters below read and replace them
  // through pointers.
  toast_ = ToastMessage::make("Opened the destination folder.", "checkmark.circle");
  longToast_ = ToastMessage::make(
      "The scan report was saved as Card report 2031-05-12.csv in the folder you chose, next to the photos.");
  // Iterates over pointers to the two optionals, so each presenter is bound to its own message.
  for (std::optional<ToastMessage>* message : {&toast_, &longToast_}) {
    auto* screen = new QWidget();
    screen->setFixedSize(380, 104);
    PanelBackground::apply(screen);
    // The presenter is parented to its panel-backed screen. Its getter copies the current message,
    // and its setter lets it replace or clear the member. It shares executor_ with the other
    // presenter.
    new ToastPresenter(
        screen,
        {[message] { return *message; }, [message](std::optional<ToastMessage> value) { *message = std::move(value); }},
        3.2, executor_);
    column->addWidget(screen);
  }
  return box;
}

QWidget* KitGallery::layouts() {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Each call builds four new buttons, because a widget can sit in only one layout; it is called
  // three times, once for the wrap layout and once per adaptive row.
  const auto actions = [] {
    QList<QWidget*> list;
    list.append(new VeltraButton(QStringLiteral("View Results"), PrimaryButtonStyle{VeltraControlSize::compact}));
    list.append(new VeltraButton(QStringLiteral("Continue Scan"), SecondaryButtonStyle{VeltraControlSize::compact}));
    auto* forget =
        new VeltraButton(QStringLiteral("Forget Saved Scan"), SecondaryButtonStyle{VeltraControlSize::compact});
    forget->setSymbol("trash");
    list.append(forget);
    list.append(new VeltraButton(QStringLiteral("Export Raw Image"), SecondaryButtonStyle{VeltraControlSize::compact}));
    return list;
  };
  column->addWidget(caption(QStringLiteral("wrap layout, spacing 8, 330 wide")));
  auto* wrap = new QWidget();
  wrap->setFixedWidth(330);
  // Spacing 8 inside a fixed 330 width, so the four actions have to break into lines.
  auto* flow = new PickerWrapLayout(8, wrap);
  for (QWidget* action : actions()) flow->addWidget(action);
  column->addWidget(wrap);

  // The caption's "a row" or "stacked" is chosen only by comparing the width with 300; the layout
  // itself decides its arrangement from its own measurements.
  for (const int width : {520, 240}) {
    column->addWidget(
        caption(QStringLiteral("adaptive row, %1 wide: %2").arg(width).arg(width > 300 ? "a row" : "stacked")));
    auto* holder = new QWidget();
    holder->setFixedWidth(width);
    // The first arrangement is horizontal with spacing 12, and the second is vertical with spacing
    // 8.
    auto* adaptive = new AdaptiveRow({Qt::Horizontal, 12}, {Qt::Vertical, 8}, holder);
    QList<QWidget*> list = actions();
    // Only the first three actions are used; the fourth was never parented, so it is deleted here
    // rather than left behind.
    for (int i = 0; i < 3; ++i) adaptive->addWidget(list[i]);
    qDeleteAll(list.mid(3));
    column->addWidget(holder);
  }
  column->addStretch(1);
  return box;
}

// Applies the recorded states in order: hover every recorded widget, press those that are buttons,
// then give keyboard focus to the one focused button.
void KitGallery::stage() {
  for (QWidget* widget : hovered_) hover(widget);
  for (QWidget* widget : pressed_) {
    // qobject_cast returns null for widgets that are not QAbstractButton, and those are skipped.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setDown(true);
  }
  if (focused_ != nullptr) focusByKeyboard(focused_);
}

}  // namespace kestrune::testing
