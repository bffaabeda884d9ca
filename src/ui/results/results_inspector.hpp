#pragma once
// The right-hand column of the results screen: the focused photo's picture, its name with a
// Select pill, its condition, Quick Look and Open, and its details; a short hint while no photo
// has the focus. It reads the model at every refresh and changes nothing but the selection.

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "model/app_model.hpp"
#include "ui/kit/veltra_focus_ring.hpp"

class QBoxLayout;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace kestrune {

class InspectorThumbnail;
class ModelBridge;
class ThemedLabel;
class VeltraButton;

// "Select" / "Selected": a capsule that is filled with the accent while its photo is selected.
class SelectPill final : public FocusRingControl<QAbstractButton> {
  Q_OBJECT

 public:
  explicit SelectPill(QWidget* parent = nullptr);
  void setSelectedLook(bool selected);
  bool selectedLook() const { return selected_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QRect focusRingShape() const override { return rect(); }
  qreal focusRingRadius() const override { return 12; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool selected_ = false;
  bool hovering_ = false;
};

class ResultsInspector final : public QWidget {
  Q_OBJECT

 public:
  ResultsInspector(ModelBridge& bridge, std::function<void()> onQuickLook, std::function<void()> onOpen,
                   QWidget* parent = nullptr);

  // Rebuilds what is shown from the model's focused result.
  void refresh();

  bool showsHint() const;
  InspectorThumbnail* thumbnail() const { return thumbnail_; }
  SelectPill* selectPill() const { return pill_; }
  VeltraButton* quickLookButton() const { return quickLook_; }
  VeltraButton* openButton() const { return open_; }
  QWidget* conditionCard() const { return condition_; }
  QString conditionTitle() const;
  // The shown rows, label and value, in order.
  std::vector<std::pair<QString, QString>> detailRows() const;
  bool nameSharesRowWithPill() const { return nameOnPillRow_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* makeHint();
  QWidget* makeDetails();
  void placeNameAndPill();

  ModelBridge& bridge_;
  std::function<void()> onQuickLook_;
  std::function<void()> onOpen_;
  std::optional<Uuid> shownID_;
  QStackedLayout* pages_ = nullptr;
  QWidget* hint_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  InspectorThumbnail* thumbnail_ = nullptr;
  QLabel* name_ = nullptr;
  SelectPill* pill_ = nullptr;
  QBoxLayout* nameRow_ = nullptr;
  bool nameOnPillRow_ = true;
  QWidget* condition_ = nullptr;
  QLabel* conditionIcon_ = nullptr;
  ThemedLabel* conditionTitle_ = nullptr;
  ThemedLabel* conditionDetail_ = nullptr;
  ThemedLabel* conditionMissing_ = nullptr;
  VeltraButton* quickLook_ = nullptr;
  VeltraButton* open_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<std::pair<QString, QString>> shownRows_;
};

}  // namespace kestrune
