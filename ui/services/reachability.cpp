/*
 * Judges internet access by opening TCP connections to the configured resolvers and signals the
 * outcome. A check runs from checkInternet through _checkInternetAccess to a _pingDns for each
 * address, and the answers come back through callbacks on the event loop. A tally shared by those
 * callbacks reduces them to a single verdict. The optional triggers set up in init lead into the
 * same check.
 */
#include "ui/services/reachability.h"

#include <QMetaEnum>
#include <QMetaMethod>
#include <QNetworkInformation>
#include <QTcpSocket>

#include "quill/widgets/ui_timer.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"

namespace ui {

Reachability& Reachability::getInstance() {
  static Reachability r;
  return r;
}

Reachability::Reachability() = default;
Reachability::~Reachability() = default;

void Reachability::init() {
  initialised_ = true;
  // This flag and the timer_ test below keep a second init from subscribing or ticking twice,
  // though it still runs another check. QNetworkInformation::instance() is null until a backend
  // has loaded, hence the nested test.
  if (networkStateChangeCheck && !subscribed_) {
    subscribed_ = true;
    if (QNetworkInformation::loadDefaultBackend()) {
      connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
              [this](QNetworkInformation::Reachability r) {
                TalLog::trace("reachability.onConnectivityChanged");
                TalLog::error("Connection Status has Changed:" +
                              QString::fromLatin1(QMetaEnum::fromType<QNetworkInformation::Reachability>().valueToKey(
                                  int(r))));
                checkInternet();
              });
    }
  }
  if (timerBasedCheck && !timer_) {
    timer_ = kit::UiTimer::periodic(this, base::Second * kTickSeconds, [this] { _tick(); });
  }
  checkInternet();
}

void Reachability::_tick() {
  TalLog::trace("reachability.tick = ");
  checkInternet();
}

void Reachability::checkInternet() {
  TalLog::trace("reachability.checkInternet");
  pingtest();
  // The verdict can arrive long after this call has returned, so the callback holds a QPointer,
  // which turns null if the object is destroyed meanwhile.
  QPointer<Reachability> self(this);
  _checkInternetAccess([self](bool alive) {
    if (!self) return;
    TalLog::debug(QString("reachability.isAlive = ") + (alive ? "true" : "false"));
    emit self->reachabilityChanged(alive);
    bool listened = self->isSignalConnected(QMetaMethod::fromSignal(&Reachability::reachabilityChanged));
    TalLog::debug(QString("reachability.hasListener = ") + (listened ? "true" : "false"));
  });
}

void Reachability::pingtest() {
  QString a = settings().reachabilityResolvers.value(0);
  _pingDns(a, [a](bool ok) { TalLog::debug("Reachability Test " + a + " = " + (ok ? "true" : "false")); });
}

void Reachability::_checkInternetAccess(std::function<void(bool)> done) {
  TalLog::trace("reachability._checkInternetAccess");
  struct Tally {
    int returned = 0;
    bool settled = false;
  };
  // Shared because the callbacks outlive this function. If three resolvers answer false, true,
  // false, done(true) runs at the second answer and the third is counted but ignored; after three
  // times false, returned reaches n = 3 and done(false) runs.
  auto tally = std::make_shared<Tally>();
  const QStringList dnss = settings().reachabilityResolvers;
  for (const QString& address : dnss) {
    _pingDns(address, [tally, done, n = int(dnss.size())](bool ok) {
      TalLog::trace(QString("reachability.onCallReturned = ") + (ok ? "true" : "false"));
      ++tally->returned;
      if (tally->settled) return;
      if (ok) {
        tally->settled = true;
        done(true);
      } else if (tally->returned >= n) {
        TalLog::debug("callsReturned >= dnss.length = false");
        tally->settled = true;
        done(false);
      }
    });
  }
}

void Reachability::_pingDns(const QString& address, std::function<void(bool)> done) {
  auto* socket = new QTcpSocket(this);
  auto answered = std::make_shared<bool>(false);
  auto answer = [socket, answered, done](bool ok) {
    // Connection, error and timer compete, and the first decides. The flag is set before abort()
    // so that nothing the socket emits while closing can answer again; deleteLater is needed
    // because this may run inside one of the socket's own signals.
    if (*answered) return;
    *answered = true;
    socket->abort();
    socket->deleteLater();
    done(ok);
  };
  connect(socket, &QTcpSocket::connected, socket, [answer] { answer(true); });
  connect(socket, &QTcpSocket::errorOccurred, socket, [answer](QAbstractSocket::SocketError) { answer(false); });
  // The system would wait minutes for a silent resolver; the probe waits this long.
  kit::UiTimer::once(socket, base::Second * settings().probeConnectTimeoutSeconds, [answer] { answer(false); });
  socket->connectToHost(address, quint16(settings().reachabilityPort));
}

}  // namespace ui
