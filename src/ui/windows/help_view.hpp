#pragma once
// The offline guide window's whole content: a header with the guide's identity and a search
// field, the sixteen topics under their four sections, and an article showing one page of the
// shown topic with Previous and Next. Everything it shows comes from a HelpViewState, which the
// view changes through its actions and reads back; it keeps no state of its own, writes nothing
// and reads no model. There are no scroll views: a page holds one to three blocks, the list at
// most sixteen rows, and the view fixes a minimum size that holds them.
//
// Keys: Ctrl+F puts focus into the search field; Ctrl+Left and Ctrl+Right page the article, but
// only while the search field does not have focus (then they move its cursor).
//
// The stacked arrangement for large text puts the identity above the search field and replaces
// the topic list with a menu above the article.
//
// Object names, on which tests and automation rely: "help.window" (the view), "help.search"
// (the search card), "help.topics" (the topic list; standard arrangement only), "help.article"
// (the shown article; hidden while no topic matches), and inside them "help.search-field",
// "help.search-button", "help.clear-search", "help.section.<id>", "help.topic.<id>",
// "help.no-results", "help.article-title", "help.previous", "help.next", "help.page-indicator",
// "help.topic-menu".

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/help_view_state.hpp"

class QAction;
class QComboBox;
class QLineEdit;
class QScrollArea;
class QShortcut;
class QVBoxLayout;

namespace kestrune {

class AppearanceBridge;
class KestruneHelpBlockView;
class SectionLabel;
class ThemedLabel;
class VeltraButton;

namespace help {
class ReadingLabel;
class SymbolButton;
class TopicRow;
class SearchCard;
}  // namespace help

class HelpView : public QWidget {
  Q_OBJECT

 public:
  // The view styles its window and follows every later change of the application's mode.
  explicit HelpView(AppearanceBridge& appearance, QWidget* parent = nullptr);
  ~HelpView() override;

  const HelpViewState& state() const { return state_; }

  // The arrangement for accessibility text sizes; the standard one otherwise.
  void setAccessibilityLayout(bool accessibility);
  bool accessibilityLayout() const { return accessibilityLayout_; }

  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  QWidget* buildHeader();
  QWidget* buildSearchCard();
  QWidget* buildTopicsPane();
  QWidget* buildTopicBar();
  QWidget* buildArticlePane();
  QWidget* buildNoResults(QWidget* parent);
  void measureNoResults();

  // Actions: each changes the state, then shows it.
  void chooseTopic(KestruneHelpTopic topic);
  // Previous (-1) and Next (+1).
  void pageBy(int direction);
  void focusSearch();
  void searchTextEdited(const QString& text);

  // Shows the state: what matches, the shown topic and page, the controls' states.
  void refresh();
  void refreshArticle(std::optional<KestruneHelpTopic> shown);
  void refreshShortcuts();

  HelpViewState state_;
  bool accessibilityLayout_ = false;
  std::uint64_t shownFocusRequest_ = 0;
  std::string shownArticle_;  // "<topic id>-<page>", or empty

  QShortcut* findShortcut_ = nullptr;
  QShortcut* previousShortcut_ = nullptr;
  QShortcut* nextShortcut_ = nullptr;

  // The widgets of the current arrangement; rebuilt when the arrangement changes.
  QVBoxLayout* rootLayout_ = nullptr;
  QWidget* body_ = nullptr;
  // Holds the arrangement; it scrolls where the screen is smaller than the arrangement can shrink to.
  QScrollArea* bodyScroll_ = nullptr;
  help::SearchCard* searchCard_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  help::SymbolButton* clearButton_ = nullptr;
  std::vector<std::pair<KestruneHelpSection, QWidget*>> sectionHeadings_;
  std::vector<help::TopicRow*> topicRows_;
  QWidget* topicsNoResults_ = nullptr;
  QWidget* topicBar_ = nullptr;
  QComboBox* topicMenu_ = nullptr;
  QWidget* article_ = nullptr;
  QWidget* articleNoResults_ = nullptr;
  QWidget* articleNoResultsText_ = nullptr;
  SectionLabel* eyebrowSection_ = nullptr;
  SectionLabel* eyebrowTopic_ = nullptr;
  ThemedLabel* articleTitle_ = nullptr;
  help::ReadingLabel* articleIntroduction_ = nullptr;
  QWidget* blocks_ = nullptr;
  VeltraButton* previousButton_ = nullptr;
  VeltraButton* nextButton_ = nullptr;
  ThemedLabel* pageIndicator_ = nullptr;
};

// Opens the application's one guide window, centred on the screen at its ideal size, or brings
// it to the front when it is open. A closed window is gone: the next one starts afresh.
HelpView* showHelpWindow(AppearanceBridge& appearance);

// The Help menu's command that opens the guide, on the desktop's Help key (F1).
QAction* makeGuideAction(AppearanceBridge& appearance, QObject* parent);

}  // namespace kestrune
