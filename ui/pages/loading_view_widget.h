// The loading overlay: a dimmed layer over the whole area beneath with a
// white box in its centre holding a spinner and a message.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace ui {

// A circular progress spinner: a grey track and a turning arc, on the clock.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 36}; }
  static constexpr int kLineWidth = 4;
  static constexpr QRgb kTrack = 0xFF9E9E9E;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QVariantAnimation* turn_;
};

class LoadingViewWidget : public QWidget {
  Q_OBJECT

 public:
  // Placed over `parent`, filling it (and following its size).
  LoadingViewWidget(bool isShown, const QString& message, QWidget* parent = nullptr);

  bool isShown() const { return shown_; }
  const QString& message() const { return message_; }
  void setShown(bool shown);
  void setMessage(const QString& message);

  static constexpr int kDimAlpha = 66;  // black at 26 %

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  // The layer takes the pointer while shown: taps do not reach what lies beneath.
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void fillParent();
  bool shown_;
  QString message_;
  QWidget* box_;
  QLabel* label_;
};

}  // namespace ui
