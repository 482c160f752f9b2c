// The settings screen's advanced features: the opener of the split-tunnel
// screen (the "Enable HRT" row in its slot: settings_hrt.cpp).
#include "quill/widgets/navigator.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/services/tallog.h"

namespace ui {

void SettingsPageState::openSplitTunnelPage() {
  TalLog::trace("openSplitTunnelPage");
  if (!mounted()) return;
  if (auto* nav = kit::Navigator::of(widget_)) SplitTunnelPage::open(nav, "include_ips", "Include IPs");
}

}  // namespace ui
