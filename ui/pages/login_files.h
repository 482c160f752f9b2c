// The sign-in folder and its three files, left by provisioning tools and by
// the sign-in screen itself: rmmDetails.txt (the device and the
// remote-management product that manages it), usercreds.txt (a credential for
// one silent sign-in) and loginDetails.txt (the workspace and user name of the
// last sign-in). The folder is "Corvanta" under the user's own temporary
// folder; a folder or file that is not the user's own (another owner, or
// writable by group or others) is neither read nor written into. Every line
// goes to the UI log at the error level; the credential never does.
#pragma once

#include <QString>
#include <optional>

#include "common/base/error.h"

namespace ui {

inline constexpr const char* kSignInFolderName = "Corvanta";
inline constexpr const char* kLoginDetailsFile = "loginDetails.txt";
inline constexpr const char* kRmmDetailsFile = "rmmDetails.txt";
inline constexpr const char* kUserCredsFile = "usercreds.txt";

// "<the user's temporary folder>/Corvanta", or why there is none.
base::Result<QString> signInFolder();
// The path of `name` in the sign-in folder (empty when there is no folder).
QString signInFilePath(const char* name);
// Whether `name` exists in the sign-in folder.
bool signInFileExists(const char* name);

// The readers: the file's whole content, unchanged, or none after the
// failure line and the error's text.
std::optional<QString> _readRMMDetailFile();
std::optional<QString> _readUserCredDetailFile();
std::optional<QString> _read();

// Makes `data` the whole content of loginDetails.txt, making the folder when
// missing; a failure is logged only.
void _write(const QString& data);
// Stores {"workspace","userName"} compact in loginDetails.txt.
void updateDataIntoLoginDetailsFile(const QString& workspace, const QString& userName);
// The compact text of loginDetails.txt: {"workspace":…,"userName":…}.
QString loginDetailsText(const QString& workspace, const QString& userName);

// The valid contents: an object with the members as texts (others ignored).
struct RmmDetails {
  QString deviceId;
  QString rmmType;
};
std::optional<RmmDetails> parseRmmDetails(const QString& content);
struct LoginDetails {
  QString workspace;
  QString userName;
};
std::optional<LoginDetails> parseLoginDetails(const QString& content);

// Deletes usercreds.txt; a failure is not reported.
void deleteUserCredFile();

}  // namespace ui
