// Test helper: a screen holding only the "Enable HRT" row, as the settings
// screen holds it: its shown value loaded from "hrt", the 2-s toast, and
// closing with the result map {"logout", "isServiceReset"}.
#pragma once

#include <QVBoxLayout>
#include <QVariantMap>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/toast.h"
#include "ui/pages/settings_hrt.h"
#include "ui/services/tprefs.h"

namespace ui::testing {

class HrtScreen : public kit::Page, public ui::HrtHost {
 public:
  HrtScreen() : hrt(*this) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 16, 0, 0);
    row = hrt.enableHrtSwitch(this);
    v->addWidget(row);
    v->addStretch(1);
    auto stored = ui::TPrefs::getInstance().getBool("hrt");
    enabled = stored && stored->value_or(false);
    rebuild();
  }
  ~HrtScreen() override { disposeOnce(); }

  kit::Page* hrtPage() override { return this; }
  bool hrtEnabled() const override { return enabled; }
  void setHrtEnabled(bool value) override {
    setState([&] { enabled = value; });
  }
  void setToastMessage(const QString& text) override { toastMessage = text; }
  void showToastMessage(const QString& text) override {
    kit::ToastLook look;
    look.box = QColor(0, 0, 0, 115);
    kit::showToast(this, text, base::Second * 2, look);
  }
  void setLogout(bool value) override { logout = value; }
  void closeWithResult() override {
    if (auto* nav = kit::Navigator::of(this))
      nav->pop(QVariantMap{{"logout", logout}, {"isServiceReset", isServiceReset}});
  }

  ui::HrtSwitch hrt;
  QWidget* row = nullptr;
  bool enabled = false;
  bool logout = false;
  bool isServiceReset = false;
  QString toastMessage;

 protected:
  void onRebuild() override { hrt.refresh(); }
};

}  // namespace ui::testing
