/*
 * Stores and reads back the small sign-in files in a folder under the user's temporary directory.
 * Reading checks the folder first and then the opened file, and turns a failure into log lines and
 * an empty optional. Writing builds the JSON text, creates the folder if needed and hands the text
 * to an atomic write. Parsing is kept apart from reading: it takes plain text and rejects content
 * of the wrong shape. Progress as well as failure is logged at error level.
 */
#include "ui/pages/login_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/base/json.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "ui/services/tallog.h"

namespace ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The temporary folder with its log line, or the error.
base::Result<QString> TempFolderLogged() {
  auto tmp = platform::UserTempDir();
  if (!tmp) return base::Fail(tmp.error());
  TalLog::error("TemporaryDirectory:" + Q(*tmp));
  return Q(*tmp);
}

// Reads a whole file that must be the user's own: opened without following a
// link, checked on the open descriptor, decoded as UTF-8.
base::Result<QString> ReadOwnFile(const QString& path) {
  std::string p = path.toStdString();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then turns it down. O_NOFOLLOW covers only the last part of the path.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Failf("{}: {}", p, std::strerror(errno));
  struct stat st {};
  std::string data;
  // Failures are collected here instead of returned, so that every branch reaches the one close().
  base::Error err;
  // Asking the descriptor, not the path, ensures that the file checked is the file read, even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = base::Errorf("{}: {}", p, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    err = base::Errorf("{}: {}", p, std::strerror(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("{} is not a regular file", p);
  } else if (st.st_uid != ::geteuid()) {
    err = base::Errorf("{} is owned by uid {}, not {}", p, st.st_uid, ::geteuid());
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Mode 0664 has the group's write bit and is refused; 0644 passes. The mask drops the file
    // type bits from the message.
    err = base::Errorf("{} is writable by group or others (mode {:04o})", p, st.st_mode & 07777);
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data came; simply try again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Errorf("{}: {}", p, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (err) return base::Fail(err);
  // Stateless makes a sequence cut off at the end of the file an error, instead of holding it back
  // for a next chunk.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())));
  if (utf8.hasError()) return base::Failf("{}: the content is not UTF-8", p);
  return text;
}

std::optional<QString> ReadSignInFile(const char* name, const char* success, const char* failure) {
  // Logs the caller's own sentence first, then the reason.
  auto fail = [&](const base::Error& e) -> std::optional<QString> {
    TalLog::error(failure);
    TalLog::error(Q(e.Text()));
    return std::nullopt;
  };
  auto tmp = TempFolderLogged();
  if (!tmp) return fail(tmp.error());
  QString folder = *tmp + "/" + kSignInFolderName;
  // Comes before the open because O_NOFOLLOW would not notice a link in the folder's place.
  if (auto own = platform::CheckOwnPrivate(folder.toStdString()); !own) return fail(own.error());
  auto text = ReadOwnFile(folder + "/" + name);
  if (!text) return fail(text.error());
  TalLog::error(success);
  return *text;
}

}  // namespace

base::Result<QString> signInFolder() {
  auto tmp = platform::UserTempDir();
  if (!tmp) return base::Fail(tmp.error());
  return Q(*tmp) + "/" + kSignInFolderName;
}

// Gives an empty string when there is no temporary folder; callers must test for it before using
// the path.
QString signInFilePath(const char* name) {
  auto f = signInFolder();
  return f ? *f + "/" + name : QString();
}

// Tells only whether something is there, not whether it can be read. A failed lookup counts as
// absent, since the error code form does not throw.
bool signInFileExists(const char* name) {
  QString p = signInFilePath(name);
  if (p.isEmpty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(p.toStdString()), ec);
}

std::optional<QString> _readRMMDetailFile() {
  return ReadSignInFile(kRmmDetailsFile, "READING RMM Details FROM FILE:", "Couldn't read rmmDetail.txt file");
}

std::optional<QString> _readUserCredDetailFile() {
  TalLog::error("Reading User cred details file");
  return ReadSignInFile(kUserCredsFile, "READING USER CRED Details FROM FILE:", "Couldn't read usercreds.txt file");
}

std::optional<QString> _read() {
  return ReadSignInFile(kLoginDetailsFile, "READING FROM FILE:", "Couldn't read loginDetail file");
}

void _write(const QString& data) {
  namespace fs = std::filesystem;
  TalLog::error("Writing Data to loginDetails file: " + data);
  auto fail = [](const std::string& why) { TalLog::error("Exception while writing into file : " + Q(why)); };
  auto tmp = TempFolderLogged();
  if (!tmp) return fail(tmp.error().Text());
  QString folder = *tmp + "/" + kSignInFolderName;
  std::string f = folder.toStdString();
  std::error_code ec;
  // symlink_status() does not follow links, so even a dangling link counts as existing and goes on
  // to the ownership check.
  if (fs::exists(fs::symlink_status(f, ec))) {
    TalLog::error("Corvanta Directory Exists: true");
  } else {
    TalLog::error("Corvanta Directory does not Exists: false");
    TalLog::error("Creating Corvanta Directory at Temp folder");
    // Only the parents are made this way. The folder itself is made by mkdir with 0700, so that it
    // is never open to others, and EEXIST is accepted in case another process was quicker.
    fs::create_directories(fs::path(f).parent_path(), ec);
    if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
    TalLog::error(QString("Corvanta Directory status : ") + (fs::is_directory(f, ec) ? "true" : "false"));
  }
  // Applies to a folder just made as well as to one found.
  if (auto own = platform::CheckOwnPrivate(f); !own) return fail(own.error().Text());
  std::string path = f + "/" + kLoginDetailsFile;
  bool exists = fs::exists(fs::symlink_status(path, ec));
  TalLog::error("File " + Q(path) + " exist:" + (exists ? "true" : "false"));
  // A missing file is fine, as the write creates it; one already there must pass the same check as
  // the folder.
  if (exists) {
    if (auto own = platform::CheckOwnPrivate(path); !own) return fail(own.error().Text());
  }
  // 0600 sets no write bit for group or others, which ReadOwnFile() would refuse on the next read.
  if (auto w = platform::WriteFileAtomic(path, data.toStdString(), 0600); !w) fail(w.error().Text());
}

QString loginDetailsText(const QString& workspace, const QString& userName) {
  base::Json j = base::Json::object();
  j["workspace"] = workspace.toStdString();
  j["userName"] = userName.toStdString();
  // Compact form on one line: acme and alice give {"workspace":"acme","userName":"alice"}. Invalid
  // UTF-8 is replaced rather than thrown on.
  return Q(j.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

void updateDataIntoLoginDetailsFile(const QString& workspace, const QString& userName) {
  QString text;
  try {
    text = loginDetailsText(workspace, userName);
  } catch (const std::exception& e) {
    TalLog::error(QString("Error in writing data on loginDetail file : ") + e.what());
    return;
  }
  _write(text);
  TalLog::error("New Data updated on loginDetail file : " + text);
}

namespace {

std::optional<base::Json> ParseObject(const QString& content) {
  // With exceptions turned off, malformed text yields a discarded value, which is tested next; an
  // array or a bare number is valid JSON but is refused too.
  base::Json j = base::Json::parse(content.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<RmmDetails> parseRmmDetails(const QString& content) {
  auto j = ParseObject(content);
  // Presence is tested before type, because indexing a missing key would insert a null. The type
  // is tested before get(), which throws on a mismatch. Further keys are ignored.
  if (!j || !j->contains("deviceId") || !j->contains("rmmType")) return std::nullopt;
  if (!(*j)["deviceId"].is_string() || !(*j)["rmmType"].is_string()) return std::nullopt;
  return RmmDetails{Q((*j)["deviceId"].get<std::string>()), Q((*j)["rmmType"].get<std::string>())};
}

// Follows the same order of checks: {"workspace":"acme","userName":5} gives no result, while empty
// strings are accepted.
std::optional<LoginDetails> parseLoginDetails(const QString& content) {
  auto j = ParseObject(content);
  if (!j || !j->contains("workspace") || !j->contains("userName")) return std::nullopt;
  if (!(*j)["workspace"].is_string() || !(*j)["userName"].is_string()) return std::nullopt;
  return LoginDetails{Q((*j)["workspace"].get<std::string>()), Q((*j)["userName"].get<std::string>())};
}

void deleteUserCredFile() {
  QString p = signInFilePath(kUserCredsFile);
  if (p.isEmpty()) return;
  std::error_code ec;
  // A file that is already gone is no error, and a link is removed itself, not its target.
  std::filesystem::remove(p.toStdString(), ec);
}

}  // namespace ui
