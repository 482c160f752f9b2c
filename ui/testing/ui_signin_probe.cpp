// A small program for the end-to-end tests: it starts the UI's folders,
// settings, log and preferences as the window's start does, then signs in
// with the sign-in client as the sign-in screen's steps call it, against the
// subscriber API the deployment settings name.
//
//   ui_signin_probe code WORKSPACE NAME CODE   workspace, user name, code sent, code checked
//   ui_signin_probe browser WORKSPACE NAME     workspace, the redirect address fetched (as a
//                                              browser would), the activation poll
//   ui_signin_probe servers                    the server master list fetched, stored and
//                                              loaded, its map pictures made; prints
//                                              {"master": entries, "visible": the names offered
//                                              with test servers hidden, "pictures": the cache's files}
//
// The user identity is NAME + "@" + WORKSPACE + "." + the account domain. It
// prints one JSON object: each step's status ("ssotype", "user", "sent",
// "verified", "activation"), then the stored "supi" and "username"; or
// {"failed": step, "kind" (socket, argument, refused, other), "text"} and
// exits with 1.
#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/base/json.h"
#include "ui/config/settings.h"
#include "ui/services/auth.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

namespace {

base::Json g_out = base::Json::object();

void Finish(int code) {
  std::printf("%s\n", g_out.dump().c_str());
  std::fflush(stdout);
  QCoreApplication::exit(code);
}

// Ends the run when a step failed; true when it may go on.
template <typename T>
bool Check(const char* step, const ui::AuthResult<T>& r) {
  if (r) return true;
  using Kind = ui::AuthFailure::Kind;
  const Kind k = r.error().kind;
  const char* kind = k == Kind::kSocket     ? "socket"
                     : k == Kind::kArgument ? "argument"
                     : k == Kind::kRefused  ? "refused"
                                            : "other";
  g_out = {{"failed", step}, {"kind", kind}, {"text", r.error().text.toStdString()}};
  Finish(1);
  return false;
}

void Stored() {
  for (const char* key : {"supi", "username"}) {
    auto v = ui::TPrefs::getInstance().getString(key);
    g_out[key] = v && *v ? (**v).toStdString() : std::string();
  }
  Finish(0);
}

// The master list as the configuration's parse takes it, then the visible
// list a configuration with the same entries gives.
void Servers() {
  namespace ts = ui::tal_servers;
  ts::fetchServerMasterList([](base::Result<std::optional<QString>> body) {
    if (!body || !*body) {
      g_out = {{"failed", "fetch"}, {"text", body ? std::string("no list") : body.error().Text()}};
      Finish(1);
      return;
    }
    ts::storeServerMasterList(*body);
    ts::initMasterServerList();
    ts::createMapsForAllServers([text = **body] {
      base::Json master = base::Json::array();
      for (const auto& s : ts::getMasterServerList()) {
        base::Json e = {{"name", s.name.value_or("").toStdString()}, {"addr", s.addr.value_or("").toStdString()}};
        if (s.test) e["test"] = *s.test;
        if (s.ic) e["ic"] = s.ic->toStdString();
        if (s.x) e["x"] = *s.x;
        if (s.y) e["y"] = *s.y;
        if (s.x && s.y) e["picture"] = ts::mapFileName(*s.x, *s.y).toStdString();
        master.push_back(e);
      }
      g_out["master"] = master;
      ts::initServerList(base::Json::parse(text.toStdString()), [](const QList<ui::TalServer>&) {
        base::Json visible = base::Json::array();
        for (const auto& s : ts::getServersList()) visible.push_back(s.name.value_or("").toStdString());
        g_out["visible"] = visible;
        base::Json pictures = base::Json::array();
        for (const QString& f : QDir(ts::mapCacheDir()).entryList(QDir::Files, QDir::Name))
          pictures.push_back((ts::mapCacheDir() + "/" + f).toStdString());
        g_out["pictures"] = pictures;
        Finish(0);
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const bool code = args.size() == 5 && args[1] == "code";
  const bool browser = args.size() == 4 && args[1] == "browser";
  const bool servers = args.size() == 2 && args[1] == "servers";
  if (!code && !browser && !servers) {
    std::fprintf(stderr, "usage: ui_signin_probe code WORKSPACE NAME CODE | browser WORKSPACE NAME | servers\n");
    return 2;
  }
  ui::setAssetsDir(UI_ASSETS_DIR);
  if (auto st = ui::makeAppDocsDir(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  // As the window does: settings that cannot be read leave the built-in ones.
  if (auto st = ui::LoadUiSettings(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  if (auto st = ui::TalLog::init(); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());

  if (servers) {
    QTimer::singleShot(0, [] { Servers(); });
    return app.exec();
  }

  const QString workspace = args[2];
  const QString username = args[3] + "@" + workspace + "." + ui::settings().accountDomain;
  const QString otp = code ? args[4] : QString();
  auto auth = std::make_shared<ui::Auth>();

  QTimer::singleShot(0, [=] {
    auth->validateOrganisation(workspace, [=](ui::AuthResult<QVariantMap> org) {
      if (!Check("workspace", org)) return;
      g_out["ssotype"] = (*org)["ssotype"].toLongLong();
      const QString trans = (*org)["transid"].toString();
      if (browser) {
        ui::Auth::getWithHttpsUrl((*org)["redirecturl"].toString(), [=](ui::AuthResult<QString> page) {
          if (!Check("redirect", page)) return;
          auth->checkUserActivationStatus(trans, username, [=](ui::AuthResult<int> st) {
            if (!Check("activation", st)) return;
            g_out["activation"] = *st;
            Stored();
          });
        });
        return;
      }
      auth->validateUsername(username, trans, [=](ui::AuthResult<int> user) {
        if (!Check("user", user)) return;
        g_out["user"] = *user;
        auth->sendOtp(trans, [=](ui::AuthResult<int> sent) {
          if (!Check("sent", sent)) return;
          g_out["sent"] = *sent;
          auth->verifyOtp(trans, otp, [=](ui::AuthResult<int> verified) {
            if (!Check("verified", verified)) return;
            g_out["verified"] = *verified;
            Stored();
          });
        });
      });
    });
  });
  return app.exec();
}
