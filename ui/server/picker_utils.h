// Flags of the servers and the look-ups of a server by its address or by an
// address of its inner subnet, over the master server list. No state.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include "common/base/error.h"
#include "ui/vo/tal_server.h"

namespace ui {

class PickerUtils {
 public:
  // The yellow of the smart location's star.
  static constexpr QRgb kStarColor = 0xFFFFEB3B;
  static constexpr int kFlagSize = 40;

  // A server's flag as a picture `size` across: the yellow star for "ic"
  // "default" (and for an entry without "ic"), else the country's flag
  // scaled to cover the square; a country whose flag the assets lack gets a
  // grey disc with its code in capitals.
  static QPixmap getDefaultFlag(const TalServer& server, int size = kFlagSize);
  // "assets/graphics/countries/<code in lower case>.png".
  static QString getFlagImageAssetPath(const QString& code);
  // The first entry of the master list (test servers included) with that
  // address; the built-in "Smart Location" entry when none has it or no
  // list is loaded. Never fails.
  static TalServer getItemByAddr(const QString& addr);
  // The built-in entry of the automatic server choice.
  static TalServer smartLocationServer();
  // The master-list entry that serves an inner address: the first whose
  // subnet (an IPv4 block) contains it, or whose subnet text, when it is no
  // block, starts with the address's first two parts. Fails with "Error in
  // retrieving TalServer from SMFIP".
  static base::Result<TalServer> getItemBySMFIP(const QString& address);
};

inline constexpr const char* kPrivateAccessBadge = "assets/graphics/talclient_logo_deep_shadow.png";
inline constexpr const char* kSmfIpLookupError = "Error in retrieving TalServer from SMFIP";

// A server's flag in a circle `diameter` across, with the private-access
// badge (20 × 20) over its lower right part when the server has
// "isprvaccess".
class FlagCircle : public QWidget {
 public:
  FlagCircle(const TalServer& server, int diameter, QWidget* parent = nullptr);
  void setServer(const TalServer& server);
  bool badgeShown() const { return badge_; }
  bool isStar() const { return star_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int diameter_;
  QPixmap flag_;
  bool badge_ = false;
  bool star_ = false;
};

}  // namespace ui
