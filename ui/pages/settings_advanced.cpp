// The settings screen's advanced features: the "Enable HRT" row in its slot
// and the opener of the split-tunnel screen.
#include "ui/pages/settings_page.h"
#include "ui/services/tallog.h"

namespace ui {

void SettingsPage::buildEnableHrtRow() {
  // The row goes into e_.hrtSlot's layout and is kept in e_.hrtRow (with the
  // property "rowTitle" for the row list). None yet.
}

void SettingsPage::rebuildEnableHrtRow() {}

void SettingsPageState::openSplitTunnelPage() {
  TalLog::trace("openSplitTunnelPage");
  // The split-tunnel screen ("include_ips", "Include IPs") is pushed here.
}

}  // namespace ui
