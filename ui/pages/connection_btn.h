// The circular start/stop button of the home screen. It shows the value of a
// shared observable ConnectionBtnState, animates between the values on the
// process clock, and turns a press into one call of its owner's callback.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "common/base/clock.h"
#include "quill/widgets/observable.h"

class QLabel;
class QVariantAnimation;

namespace ui {

enum class ConnectionBtnState {
  Connect,
  Connecting,
  Connected,
  Disconnect,
  Disconnecting,
  Disconnected,
  SoftConnect,
  SoftDisconnect,
};

inline constexpr ConnectionBtnState kAllConnectionBtnStates[] = {
    ConnectionBtnState::Connect,       ConnectionBtnState::Connecting,   ConnectionBtnState::Connected,
    ConnectionBtnState::Disconnect,    ConnectionBtnState::Disconnecting, ConnectionBtnState::Disconnected,
    ConnectionBtnState::SoftConnect,   ConnectionBtnState::SoftDisconnect,
};

// "ConnectionBtnState." followed by the value's name.
QString connectionBtnStateText(ConnectionBtnState s);
// The button's label: "START", "Starting", "STOP" or "Stopping".
QString connectionBtnLabel(ConnectionBtnState s);
QColor connectionBtnRingColor(ConnectionBtnState s);
QColor connectionBtnFillColor(ConnectionBtnState s);

inline constexpr QRgb kBtnTeal = 0xFF50E3C2;
inline constexpr QRgb kBtnRed = 0xFFF44336;
inline constexpr QRgb kBtnSlate = 0xFF8295AD;

class ConnectingButton : public QWidget {
  Q_OBJECT

 public:
  using Observed = kit::Observable<ConnectionBtnState>;

  // `buttonState` is owned by the caller and must outlive the button.
  ConnectingButton(std::function<void(bool)> onToggle, Observed* buttonState, QWidget* parent = nullptr);
  ~ConnectingButton() override;

  // The label of the current value.
  QString getState() const;

  // Whether a press is taken at all (the owner's input blocker); drawn the same either way.
  void setAcceptsInput(bool accepts);
  bool acceptsInput() const { return acceptsInput_; }

  // The colours drawn now (mid-animation they lie between the old and the new ones).
  QColor shownRingColor() const;
  QColor shownFillColor() const;

  static constexpr base::Duration kPressDelay = base::Millisecond * 120;
  static constexpr base::Duration kSettleDelay = base::Second * 2;
  static constexpr base::Duration kAnimation = base::Millisecond * 800;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void onValueChanged();
  void onConnect();
  void onDisconnect();
  void settle(ConnectionBtnState passing, ConnectionBtnState target);
  void startAnimation();
  double animationProgress() const;
  void placeLabel();
  int iconTop() const;

  std::function<void(bool)> onToggle_;
  Observed* buttonState_;
  int listenId_ = -1;
  bool acceptsInput_ = true;
  bool pressed_ = false;
  QLabel* label_ = nullptr;

  // The running colour change.
  QColor fromRing_, fromFill_, toRing_, toFill_;
  QVariantAnimation* anim_ = nullptr;  // 0 to 1 over the change, on the kit's clock-driven animation

  // A settle whose end sets nothing once the value moved on after it began.
  std::shared_ptr<bool> settleValid_;
};

}  // namespace ui
