// The rows the settings screen is made of: a section title, a switch row bound
// to one boolean preference and a drop-down row bound to one integer
// preference. A row reads its own key when it is made and writes it as soon as
// the user changes it, before it calls back into the screen, so the stored and
// the shown value stay together.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "common/base/error.h"
#include "ui/app/tal_theme.h"

class QComboBox;

namespace ui {

class TPrefs;

// A section title: the given style, else the theme's accent colour in bold.
class TitleTile : public QLabel {
  Q_OBJECT

 public:
  explicit TitleTile(const QString& title, std::optional<TextStyle> style = std::nullopt, QWidget* parent = nullptr);
  const QString& title() const { return title_; }

 private:
  QString title_;
};

// The switch itself: a rounded track with a round thumb, the track in the
// active colour while on. It does not flip itself: a click reports the value
// the user asked for, and the row decides what it shows.
class SwitchKnob : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SwitchKnob(QWidget* parent = nullptr);
  void setOn(bool on);
  bool isOn() const { return on_; }
  void setActiveColor(const QColor& c);
  QSize sizeHint() const override { return {46, 28}; }

 signals:
  void flipRequested(bool to);

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override {}

 private:
  bool on_ = false;
  QColor active_;
};

class SettingsSwitch : public QWidget {
  Q_OBJECT

 public:
  // A callback completes (now or later) with its outcome; a failure undoes the change.
  using Done = std::function<void(base::Status)>;
  using Callback = std::function<void(Done)>;
  struct Config {
    QString title;
    QString key;
    bool defaultValue = false;
    Callback onEnable;
    Callback onDisable;
    QColor activeColor;
  };

  explicit SettingsSwitch(Config config, QWidget* parent = nullptr);

  // A callback that completes at once with what `fn` returns.
  static Callback now(std::function<base::Status()> fn);

  // A rebuild's new configuration: title, callbacks and default for later
  // use; the key is not read again.
  void setConfig(Config config);
  const Config& config() const { return config_; }
  bool value() const { return value_; }
  SwitchKnob* knob() const { return knob_; }

  // Reads the key; stores the default when nothing is stored. A failed read leaves the value false.
  void checkInPref();
  // Store, show, then call back and wait; a failure stores and shows the opposite again.
  void onEnable();
  void onDisable();
  // A tap beside the switch: toggles what is stored, not what is shown.
  void tapRow();

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void change(bool to);
  void show(bool v);
  Config config_;
  bool value_ = false;
  QLabel* title_;
  SwitchKnob* knob_;
};

class SettingsDropdown : public QWidget {
  Q_OBJECT

 public:
  struct Config {
    QString title;
    QStringList labels;
    QList<long long> values;  // same length and order as the labels
    int defaultIndex = 0;
    QString key;
    std::function<void()> onChange;
  };

  explicit SettingsDropdown(Config config, QWidget* parent = nullptr);

  const Config& config() const { return config_; }
  // The selected label; none while the stored value is not among the values.
  const std::optional<QString>& selection() const { return selection_; }
  QComboBox* combo() const { return combo_; }

  // Reads the key; stores the default index's value when nothing is stored.
  void checkInPref();
  // The user chose `label`: shown, stored, then the change callback.
  void choose(const QString& label);
  // Stores the selection's value, then re-initialises the UI log (whatever the key).
  void updateInPref();

 private:
  void showSelection();
  Config config_;
  std::optional<QString> selection_;
  QLabel* title_;
  QComboBox* combo_;
};

}  // namespace ui
