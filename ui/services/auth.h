// The sign-in client of the subscriber API. Until its requests land, an
// instance keeps what every instance keeps: the description of its last user
// name check or silent sign-in, so every screen may construct its own.
#pragma once

#include <QString>

namespace ui {

class Auth {
 public:
  Auth() = default;
  QString description;
};

// The subscriber API environment, chosen at start from the integer preference
// "auth_api_env": 1 production, 2 staging; any other value keeps the default.
class TalAuth {
 public:
  enum class Env { kDefault, kProduction, kStaging };
  static void init();
  static Env env();
};

}  // namespace ui
