/*
 * Drives the button on a clock the test moves by hand, so its delays are checked at exact moments
 * without waiting. A test builds a value and a button with make, stores a value or clicks,
 * advances the clock, and compares the held value, label, colours, owner calls or log lines. init
 * and cleanup run around each data row, so no row sees the state of another.
 */
#include <QImage>
#include <QTest>
#include <memory>

#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"
#include "ui/pages/connection_btn.h"
#include "ui/pages/testing/log_lines.h"

using ui::ConnectingButton;
using ui::ConnectionBtnState;
using State = ConnectionBtnState;
using namespace std::chrono_literals;

// Lets the test tables carry the enum through QVariant, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(ConnectionBtnState)

namespace {

constexpr int kSide = 165;

// The ring 2 px inside the outer edge and the fill between ring and icon, read from the picture.
std::pair<QRgb, QRgb> pictureColours(ConnectingButton& b) {
  QImage img = b.grab().toImage();
  // The grabbed image is in device pixels: at a ratio of 2 the point (82, 20) is read at (164,
  // 40).
  qreal dpr = img.devicePixelRatio();
  auto at = [&](int x, int y) { return img.pixelColor(int(x * dpr), int(y * dpr)).rgba(); };
  // On the middle line y 2 lies in the ring, which is 5 wide, and y 20 in the fill. The power
  // symbol starts only near 42: icon top 39, plus 25 to its centre, less 22.
  return {at(kSide / 2, 2), at(kSide / 2, 20)};
}

// Keeps the trace lines in the order written and cuts the 8 characters of "[TRACE] ", leaving the
// button's own text to compare.
QStringList traces(const ui::testing::LogLines& log) {
  QStringList out;
  for (const QString& l : log.lines())
    if (l.startsWith("[TRACE] ")) out << l.mid(8);
  return out;
}

}  // namespace

// The button points at the value and runs on the clock, so the clock is made first and released
// last.
class ConnectingButtonTest : public QObject {
  Q_OBJECT
  std::unique_ptr<kit::testing::UiClock> clock_;
  std::unique_ptr<kit::Observable<ConnectionBtnState>> value_;
  std::unique_ptr<ConnectingButton> button_;
  QList<bool> toggles_;
  // The value held during each callback, which shows whether the owner is called before the state
  // moves.
  QList<ConnectionBtnState> valueAtToggle_;

  // Relies on cleanup having released the previous button: replacing value_ under a live button
  // would leave it with a dangling pointer.
  void make(ConnectionBtnState initial) {
    value_ = std::make_unique<kit::Observable<ConnectionBtnState>>(initial);
    button_ = std::make_unique<ConnectingButton>(
        [this](bool start) {
          toggles_ << start;
          valueAtToggle_ << value_->value();
        },
        value_.get());
    button_->resize(kSide, kSide);
    button_->show();
    clock_->drain();
  }

 private slots:
  void init() {
    clock_ = std::make_unique<kit::testing::UiClock>();
    toggles_.clear();
    valueAtToggle_.clear();
  }
  void cleanup() {
    // First, because the button's destructor takes its listener out of the value.
    button_.reset();
    value_.reset();
    clock_.reset();
  }

  // Each value stored into the shared state: where it rests, what the button
  // says and draws once the colour change has ended, and what it traces.
  void storedValue_data() {
    // In each row "from" differs from "stored", because storing the value already held notifies
    // nobody and would leave the trace empty.
    QTest::addColumn<ConnectionBtnState>("from");
    QTest::addColumn<ConnectionBtnState>("stored");
    QTest::addColumn<ConnectionBtnState>("rests");
    QTest::addColumn<QString>("label");
    QTest::addColumn<uint>("ring");
    QTest::addColumn<uint>("fill");
    QTest::addColumn<QStringList>("trace");
    const uint teal = ui::kBtnTeal, red = ui::kBtnRed, slate = ui::kBtnSlate;
    QTest::newRow("Disconnected") << State::Connected << State::Disconnected << State::Disconnected << "START" << red
                                  << slate << QStringList{"ConnectionBtnState.Disconnected"};
    // The request has moved on before set returns. It therefore rests in Connecting and leaves two
    // traces, the request and then the value it became.
    QTest::newRow("SoftConnect") << State::Disconnected << State::SoftConnect << State::Connecting << "Starting"
                                 << teal << teal
                                 << QStringList{"Soft C ConnectionBtnState.SoftConnect", "ConnectionBtnState.Connecting"};
    // Up to 0.9 s a hard request looks just like a soft one; only the trace differs. What sets it
    // apart later is the settle, tested below.
    QTest::newRow("Connect") << State::Disconnected << State::Connect << State::Connecting << "Starting" << teal << teal
                             << QStringList{"Hard C ConnectionBtnState.Connect", "ConnectionBtnState.Connecting"};
    QTest::newRow("Connecting") << State::Disconnected << State::Connecting << State::Connecting << "Starting" << teal
                                << teal << QStringList{"ConnectionBtnState.Connecting"};
    QTest::newRow("Connected") << State::Disconnected << State::Connected << State::Connected << "STOP" << teal << slate
                               << QStringList{"ConnectionBtnState.Connected"};
    QTest::newRow("SoftDisconnect") << State::Connected << State::SoftDisconnect << State::Disconnecting << "Stopping"
                                    << red << red
                                    << QStringList{"Soft D ConnectionBtnState.SoftDisconnect",
                                                   "ConnectionBtnState.Disconnecting"};
    QTest::newRow("Disconnect") << State::Connected << State::Disconnect << State::Disconnecting << "Stopping" << red
                                << red
                                << QStringList{"Hard D ConnectionBtnState.Disconnect", "ConnectionBtnState.Disconnecting"};
    QTest::newRow("Disconnecting") << State::Connected << State::Disconnecting << State::Disconnecting << "Stopping"
                                   << red << red << QStringList{"ConnectionBtnState.Disconnecting"};
  }
  void storedValue() {
    QFETCH(ConnectionBtnState, from);
    QFETCH(ConnectionBtnState, stored);
    QFETCH(ConnectionBtnState, rests);
    QFETCH(QString, label);
    QFETCH(uint, ring);
    QFETCH(uint, fill);
    QFETCH(QStringList, trace);
    make(from);
    // Opened after make, so the traces compared below come from the store and the time after it.
    ui::testing::LogLines log;
    value_->set(stored);
    QCOMPARE(value_->value(), rests);
    QCOMPARE(button_->getState(), label);
    clock_->advance(900ms);  // past the 0.8-s colour change, short of the 2-s settle
    // After Connect or Disconnect the settle still has 1.1 s to run, so the passing value must be
    // held here.
    QCOMPARE(value_->value(), rests);
    auto [r, f] = pictureColours(*button_);
    // Compared as names such as #ff50e3c2, which makes a failure readable.
    QCOMPARE(QColor::fromRgba(r).name(QColor::HexArgb), QColor::fromRgba(ring).name(QColor::HexArgb));
    QCOMPARE(QColor::fromRgba(f).name(QColor::HexArgb), QColor::fromRgba(fill).name(QColor::HexArgb));
    QCOMPARE(traces(log), trace);
  }

  // Midway through the 0.8-s change the fill lies between the two colours.
  void colourChangeIsGradual() {
    make(State::Disconnected);
    value_->set(State::Connecting);
    clock_->advance(400ms);
    QColor mid = button_->shownFillColor(), slate = QColor::fromRgba(ui::kBtnSlate), teal = QColor::fromRgba(ui::kBtnTeal);
    QVERIFY(mid != slate && mid != teal);
    // Green runs from 149 to 227, so halfway is 188. It moves 78 in 800 ms, which makes the
    // tolerance of 3 worth about 31 ms of animation.
    QVERIFY(std::abs(mid.green() - (slate.green() + teal.green()) / 2) <= 3);
    // Brings the total to 800 ms, where the animation has ended and the fill is exactly the target
    // colour.
    clock_->advance(400ms);
    QCOMPARE(button_->shownFillColor(), teal);
  }

  // A press: nothing while the value is transient or while the owner blocks
  // input; otherwise one call of onToggle 120 ms after the tap, the callback
  // before the value moves.
  void press_data() {
    QTest::addColumn<ConnectionBtnState>("from");
    QTest::addColumn<bool>("accepts");
    QTest::addColumn<QList<bool>>("calls");
    QTest::addColumn<ConnectionBtnState>("ends");
    QTest::newRow("START") << State::Disconnected << true << QList<bool>{true} << State::Connecting;
    QTest::newRow("STOP") << State::Connected << true << QList<bool>{false} << State::Disconnecting;
    // A button that starts in a passing state has no settle pending, so the value also stays there
    // through the 5 s at the end.
    QTest::newRow("Starting") << State::Connecting << true << QList<bool>{} << State::Connecting;
    QTest::newRow("Stopping") << State::Disconnecting << true << QList<bool>{} << State::Disconnecting;
    // With input blocked the release starts no timer, so neither a call nor a change may follow.
    QTest::newRow("blocked START") << State::Disconnected << false << QList<bool>{} << State::Disconnected;
  }
  void press() {
    QFETCH(ConnectionBtnState, from);
    QFETCH(bool, accepts);
    QFETCH(QList<bool>, calls);
    QFETCH(ConnectionBtnState, ends);
    make(from);
    button_->setAcceptsInput(accepts);
    // Press and release arrive together at the centre, so the 120 ms count from here.
    QTest::mouseClick(button_.get(), Qt::LeftButton, {}, QPoint(kSide / 2, kSide / 2));
    // Checking at 119 ms and again at 120 ms pins the delay from both sides.
    clock_->advance(119ms);
    QCOMPARE(toggles_, QList<bool>{});
    QCOMPARE(value_->value(), from);
    clock_->advance(1ms);
    QCOMPARE(toggles_, calls);
    for (ConnectionBtnState seen : valueAtToggle_) QCOMPARE(seen, from);  // the owner saw the old value
    QCOMPARE(value_->value(), ends);
    // Longer than the 2-s settle, so a second call or an unwanted settle would show.
    clock_->advance(5s);
    QCOMPARE(toggles_, calls);
    QCOMPARE(value_->value(), ends);
  }

  // Connect and Disconnect settle 2 s later; a later change cancels the settle.
  void settle_data() {
    QTest::addColumn<ConnectionBtnState>("from");
    QTest::addColumn<ConnectionBtnState>("stored");
    QTest::addColumn<QString>("passingLabel");
    QTest::addColumn<ConnectionBtnState>("settled");
    QTest::addColumn<QString>("settledLabel");
    QTest::newRow("Connect") << State::Disconnected << State::Connect << "Starting" << State::Connected << "STOP";
    QTest::newRow("Disconnect") << State::Connected << State::Disconnect << "Stopping" << State::Disconnected << "START";
  }
  void settle() {
    QFETCH(ConnectionBtnState, from);
    QFETCH(ConnectionBtnState, stored);
    QFETCH(QString, passingLabel);
    QFETCH(ConnectionBtnState, settled);
    QFETCH(QString, settledLabel);
    make(from);
    ui::testing::LogLines log;
    value_->set(stored);
    QCOMPARE(button_->getState(), passingLabel);
    // One millisecond short of the settle, where the passing label must still stand.
    clock_->advance(1999ms);
    QCOMPARE(button_->getState(), passingLabel);
    clock_->advance(1ms);
    QCOMPARE(value_->value(), settled);
    QCOMPARE(button_->getState(), settledLabel);
    QVERIFY(log.has("After Delay Inside " + ui::connectionBtnStateText(settled)));
    QVERIFY(log.has("After Delay Complete " + ui::connectionBtnStateText(settled)));
    QVERIFY(toggles_.isEmpty());  // an owner's outcome never calls back
  }

  // A status that reports the session 1 s into a Disconnect's settle is not
  // overwritten when the settle ends.
  void laterChangeCancelsSettle() {
    make(State::Connecting);
    // Rests in Disconnecting at once, with Disconnected due 2 s from now.
    value_->set(State::Disconnect);
    clock_->advance(1s);
    // This change runs the listener, which voids the pending settle.
    value_->set(State::Connected);
    // Now at 3 s, past the moment at which the settle would have stored Disconnected.
    clock_->advance(2s);
    QCOMPARE(value_->value(), State::Connected);
    QCOMPARE(button_->getState(), QString("STOP"));
  }

  // The listener is not called for an equal value, so neither a trace nor a timer may appear.
  void storingTheHeldValueStartsNothing() {
    make(State::Disconnected);
    ui::testing::LogLines log;
    // Counted before the store, so timers that are already alive do not matter.
    int timers = kit::UiTimer::liveCount();
    value_->set(State::Disconnected);
    QCOMPARE(kit::UiTimer::liveCount(), timers);
    QVERIFY(traces(log).isEmpty());
  }

  // The button leaves the screen during the settle: the value stays and only the closing trace is written.
  void removedDuringSettle() {
    make(State::Disconnected);
    ui::testing::LogLines log;
    value_->set(State::Connect);
    clock_->advance(1s);
    // Empties the timer's guarded pointer to the button. The timer belongs to the application
    // object and still fires.
    button_.reset();
    clock_->advance(2s);
    // The test owns the value, so it can be read after the button is gone.
    QCOMPARE(value_->value(), State::Connecting);
    QVERIFY(!log.has("After Delay Inside"));
    QVERIFY(log.has("After Delay Complete ConnectionBtnState.Connected"));
  }

  // The hand cursor goes with accepting presses, while the focus policy keeps both Tab and clicks
  // from focusing the button.
  void takesNoKeyboardFocus() {
    make(State::Disconnected);
    QCOMPARE(button_->focusPolicy(), Qt::NoFocus);
    QCOMPARE(button_->cursor().shape(), Qt::PointingHandCursor);
    button_->setAcceptsInput(false);
    QCOMPARE(button_->cursor().shape(), Qt::ArrowCursor);
  }
};

// Creates the application object, which the widgets need and which also owns the settle timers.
QTEST_MAIN(ConnectingButtonTest)
#include "connection_btn_test.moc"
