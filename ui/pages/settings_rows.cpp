/*
 * Builds the rows of a settings page and ties what each one shows to one stored preference. A
 * click on a switch travels from the knob to the row, which writes the store, shows the value and
 * then runs the page's callback; a failed write or callback puts the opposite value back. A
 * drop-down matches labels and stored integers by position and starts the UI log again after
 * storing a choice. Both rows read their key as the last step of the constructor, because the
 * child widgets must exist before a value can be shown.
 */
#include "ui/pages/settings_rows.h"

#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

// Writes through the file store so a failed save reaches the caller.
base::Status storeBool(const QString& key, bool v) {
  return TPrefs::getPrefsWindows().set(key.toStdString(), v);
}

QFont rowTitleFont() { return TalTheme::getThemeData().listTitle().font(); }

// Shared by both row kinds so that their edges line up. The layout is installed on `row`, which
// then owns it. The height is a minimum, not fixed, so a title that wraps can make its row taller.
QHBoxLayout* rowLayout(QWidget* row) {
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 4, 16, 4);
  h->setSpacing(12);
  row->setMinimumHeight(48);
  return h;
}

}  // namespace

// ---- TitleTile ----

TitleTile::TitleTile(const QString& title, std::optional<TextStyle> style, QWidget* parent)
    : QLabel(title, parent), title_(title) {
  setObjectName("TitleTile");
  setProperty("rowTitle", title);
  const ThemeData& t = TalTheme::getThemeData();
  TextStyle s = style.value_or(TextStyle{t.accent(), t.listTitle().size, 700});
  setFont(s.font());
  // palette() gives a copy; the colour takes effect only once the copy is set back.
  QPalette p = palette();
  p.setColor(QPalette::WindowText, s.color);
  setPalette(p);
  setContentsMargins(16, 16, 16, 6);
}

// ---- SwitchKnob ----

SwitchKnob::SwitchKnob(QWidget* parent) : QAbstractButton(parent) {
  setObjectName("SettingsSwitchKnob");
  // The button's own checked state stays unused, so `on_` is the single record of the state.
  setCheckable(false);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  // Its text is not painted; it says the state to assistive tools and to the
  // window's sidecar.
  setText("off");
  // `on_` is read at the time of the click: a knob that is off asks for true. It moves only when
  // the row answers with setOn().
  connect(this, &QAbstractButton::clicked, this, [this] { emit flipRequested(!on_); });
}

// Emits nothing, so a row can show a stored value without starting another change.
void SwitchKnob::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  setText(on ? "on" : "off");
  update();
}

void SwitchKnob::setActiveColor(const QColor& c) {
  active_ = c;
  update();
}

// At the fixed size of 46 x 28 the track spans x 4 to 42 and y 7 to 21, and its radius of 7 is
// half its height, which makes the ends round. The thumb, 20 wide, starts at x = 1 when off and at
// 46 - 20 - 1 = 25 when on. Its shadow is painted first, one pixel lower, so just a rim shows.
void SwitchKnob::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(4, 7, width() - 8, 14);
  QColor trackColor = on_ ? active_ : QColor(0x9E, 0x9E, 0x9E);
  trackColor.setAlpha(on_ ? 0x80 : 0x70);
  p.setPen(Qt::NoPen);
  p.setBrush(trackColor);
  p.drawRoundedRect(track, 7, 7);
  const qreal d = 20;
  const qreal x = on_ ? width() - d - 1 : 1;
  p.setBrush(QColor(0, 0, 0, 0x30));
  p.drawEllipse(QRectF(x, (height() - d) / 2 + 1, d, d));
  p.setBrush(on_ ? active_ : QColor(0xFA, 0xFA, 0xFA));
  p.drawEllipse(QRectF(x, (height() - d) / 2, d, d));
}

// ---- SettingsSwitch ----

SettingsSwitch::SettingsSwitch(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName("SettingsSwitch_" + config_.key);
  setProperty("rowTitle", config_.title);
  auto* h = rowLayout(this);
  title_ = new QLabel(config_.title, this);
  title_->setObjectName("SettingsSwitchTitle");
  title_->setFont(rowTitleFont());
  title_->setWordWrap(true);
  knob_ = new SwitchKnob(this);
  // Replaces the name the knob gave itself, so that a page with several switches has a distinct
  // name for each key.
  knob_->setObjectName("SettingsSwitchKnob_" + config_.key);
  knob_->setActiveColor(config_.activeColor);
  knob_->setAccessibleName(config_.title);
  h->addWidget(title_, 1);
  h->addWidget(knob_, 0, Qt::AlignVCenter);
  connect(knob_, &SwitchKnob::flipRequested, this, [this](bool to) { to ? onEnable() : onDisable(); });
  checkInPref();
}

// The returned callback calls `done` before it returns, so in change() a failure is undone before
// change() itself ends. An empty `fn` reports a default status.
SettingsSwitch::Callback SettingsSwitch::now(std::function<base::Status()> fn) {
  return [fn = std::move(fn)](Done done) { done(fn ? fn() : base::Status{}); };
}

// The shown value is left alone. A change still waiting for its callback has its own copy of the
// key, so it undoes the right preference even if the configuration is replaced meanwhile.
void SettingsSwitch::setConfig(Config config) {
  config_ = std::move(config);
  title_->setText(config_.title);
  setProperty("rowTitle", config_.title);
  knob_->setActiveColor(config_.activeColor);
}

// Hides QWidget::show() for this class: code that holds a SettingsSwitch has to use
// setVisible(true) to make the row visible.
void SettingsSwitch::show(bool v) {
  value_ = v;
  knob_->setOn(v);
}

// The read has two layers: the outer one tells whether reading worked, the inner one whether the
// key holds a value. Only a working read without a value stores the default; a failed read writes
// nothing, so an existing value is not overwritten.
void SettingsSwitch::checkInPref() {
  auto stored = TPrefs::getInstance().getBool(config_.key);
  if (!stored) return;  // the value stays false
  if (!stored->has_value()) {
    base::IgnoreError(storeBool(config_.key, config_.defaultValue), "the default is shown; the next start stores it again");
    show(config_.defaultValue);
    return;
  }
  show(**stored);
}

void SettingsSwitch::onEnable() { change(true); }
void SettingsSwitch::onDisable() { change(false); }

// With `to` true: store true, show on, run onEnable. If the store or the callback fails, false is
// stored and shown. The undo writes the opposite of `to`, not a remembered earlier value.
void SettingsSwitch::change(bool to) {
  // The callback may complete after the row is deleted; the guarded pointer is then null and only
  // the store is put back.
  QPointer<SettingsSwitch> self(this);
  const QString key = config_.key;
  auto undo = [self, key, to] {
    // Started, not awaited: the row may be gone by now; the store is not.
    base::IgnoreError(storeBool(key, !to), "the undo is best effort; the value shown follows it");
    if (self) self->show(!to);
  };
  if (auto st = storeBool(key, to); !st) {
    undo();
    return;
  }
  // Shown before the callback runs, so the knob moves at once even when the page's work takes
  // long.
  show(to);
  const Callback& cb = to ? config_.onEnable : config_.onDisable;
  if (!cb) return;
  cb([undo](base::Status st) {
    if (!st) undo();
  });
}

// If the store holds true while the knob shows off, the tap turns the setting off. With a failed
// read or no stored value the default counts as current, so a default of true also leads to
// onDisable().
void SettingsSwitch::tapRow() {
  auto stored = TPrefs::getInstance().getBool(config_.key);
  bool current = stored && stored->has_value() ? **stored : config_.defaultValue;
  current ? onDisable() : onEnable();
}

void SettingsSwitch::mouseReleaseEvent(QMouseEvent* e) {
  // Releasing outside the row cancels the tap. The knob handles its own clicks, so one click on it
  // does not toggle twice.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tapRow();
  QWidget::mouseReleaseEvent(e);
}

// ---- SettingsDropdown ----

SettingsDropdown::SettingsDropdown(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName("SettingsDropdown_" + config_.key);
  setProperty("rowTitle", config_.title);
  auto* h = rowLayout(this);
  title_ = new QLabel(config_.title, this);
  title_->setObjectName("SettingsDropdownTitle");
  title_->setFont(rowTitleFont());
  combo_ = new QComboBox(this);
  combo_->setObjectName("SettingsDropdownList_" + config_.key);
  combo_->addItems(config_.labels);
  combo_->setAccessibleName(config_.title);
  h->addWidget(title_, 1);
  h->addWidget(combo_, 0, Qt::AlignVCenter);
  // `activated` comes only from a choice by the user, not from setCurrentIndex(), so showing a
  // stored value does not write it again.
  connect(combo_, &QComboBox::activated, this, [this](int i) {
    if (i >= 0 && i < config_.labels.size()) choose(config_.labels[i]);
  });
  checkInPref();
}

void SettingsDropdown::showSelection() {
  QSignalBlocker block(combo_);
  // Index -1 empties the list's display; it also results when the selection is not among the
  // labels.
  combo_->setCurrentIndex(selection_ ? int(config_.labels.indexOf(*selection_)) : -1);
  // What the list shows, for readers of the window's elements.
  combo_->setProperty("text", combo_->currentText());
}

void SettingsDropdown::checkInPref() {
  auto stored = TPrefs::getInstance().getInt(config_.key);
  if (!stored) {
    showSelection();  // none
    return;
  }
  if (!stored->has_value()) {
    int i = config_.defaultIndex;
    // The default index must lie within both lists, otherwise nothing is stored.
    if (i < 0 || i >= config_.values.size() || i >= config_.labels.size()) return;
    TPrefs::getInstance().setInt(config_.key, config_.values[i]);
    selection_ = config_.labels[i];
    qDebug().noquote() << "Init Drop down set " + *selection_;
    qDebug().noquote() << QString("SharePref Set value: %1").arg(config_.values[i]);
  } else {
    // With the values 3, 5 and 7, a stored 5 gives index 1 and so the second label.
    int i = int(config_.values.indexOf(**stored));
    // A value that is not offered shows no selection and stays stored.
    if (i >= 0 && i < config_.labels.size()) selection_ = config_.labels[i];
    qDebug().noquote() << "Init Drop down set " + selection_.value_or(QString("null"));
  }
  showSelection();
}

// The selection is set first because both following calls read it. The callback comes last, when
// the new value is already stored.
void SettingsDropdown::choose(const QString& label) {
  selection_ = label;
  showSelection();
  updateInPref();
  if (config_.onChange) config_.onChange();
}

void SettingsDropdown::updateInPref() {
  if (!selection_) return;
  // Looked up by label, so labels must differ: of two equal ones, the first one's value would be
  // stored.
  int i = int(config_.labels.indexOf(*selection_));
  if (i < 0 || i >= config_.values.size()) return;
  TPrefs::getInstance().setInt(config_.key, config_.values[i]);
  qDebug().noquote() << "Update Drop down set " + *selection_;
  qDebug().noquote() << QString("SharePref Set value: %1").arg(config_.values[i]);
  // Whatever the key: a changed "log_level" takes effect and reaches the service.
  base::IgnoreError(TalLog::init(), "the UI log reports its own header failure");
}

}  // namespace ui
