/*
 * Talks to the tray application over loopback UDP, with sending and receiving kept apart. Each
 * request leaves through a short-lived socket, while answers arrive at the listener that
 * startReceiving() binds and go to handleIncomingMessage(). That method may itself send a start
 * request, whose answer comes back the same way, so retryCount_ bounds the cycle.
 */
#include "ui/utils/tray_app_interconnection.h"

#include <QHostAddress>
#include <QUdpSocket>

#include "ui/config/settings.h"
#include "ui/services/loopback_udp.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/wire/peer_wire.h"
#include "ui/wire/service_wire.h"

namespace ui {

namespace {

constexpr const char* kHandlingFailed = "Error while handling incoming trayApp  message :";

QString Dump(const base::Json& j) {
  // Invalid UTF-8 is replaced rather than thrown on, so logging a message cannot fail because of
  // its text.
  return QString::fromStdString(j.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

}  // namespace

TrayAppConnection::TrayAppConnection() = default;

TrayAppConnection::~TrayAppConnection() {
  if (socket_) socket_->close();
}

bool TrayAppConnection::isListening() const { return socket_ && socket_->state() == QAbstractSocket::BoundState; }

void TrayAppConnection::startReceiving() {
  TalLog::error("Started Receiving UDP connection");
  // After a failed bind socket_ is null, so a later call tries again.
  if (socket_) return;  // one listener
  socket_ = loopback::bindListener(&owner_, settings().trayAnswerPort, "tray answer", &listenerError_);
  if (!socket_) return;
  // With owner_ as context the connection ends when this object does, so the captured pointer is
  // not used after that.
  QObject::connect(socket_, &QUdpSocket::readyRead, &owner_, [this] {
    loopback::readDatagrams(socket_, kHandlingFailed, [this](const QString& text) { handleIncomingMessage(text); });
  });
}

void TrayAppConnection::stopReceiving() {
  TalLog::error("Stopping UDP connection");
  // A new round of start requests is allowed after a stop.
  retryCount_ = 0;
  if (socket_) {
    socket_->close();
    delete socket_;
  }
  socket_ = nullptr;
}

void TrayAppConnection::sendDataToTrayApp(const base::Json& map) {
  const std::string bytes = map.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  QUdpSocket sock;
  // Port 0 lets the system pick a free port. The socket is gone when this method returns, so an
  // answer has to come to the answer port. A successful write does not show that the tray received
  // the datagram.
  if (!sock.bind(QHostAddress(QHostAddress::LocalHost), 0) ||
      sock.writeDatagram(QByteArray::fromStdString(bytes), QHostAddress(QHostAddress::LocalHost),
                         static_cast<quint16>(settings().trayPort)) < 0) {
    TalLog::error("Error while sending data to Tray App :" + sock.errorString());
    return;
  }
  // The passcode's value is left out of the line.
  TalLog::error("Sending data to Tray App :" + Dump(uiwire::Redacted(map)));
}

void TrayAppConnection::handleIncomingMessage(const QString& text) {
  auto a = uiwire::ReadTrayAnswer(text.toStdString());
  if (!a) {
    TalLog::error(QString(kHandlingFailed) + QString::fromStdString(a.error().Text()));
    return;
  }
  TalLog::error("Incoming Str from Tray App :" + text + " | Json: " + Dump(a->object));
  if (a->operation == "queryResponse" || a->operation == "startResponse") {
    // An answer without a status counts as not running and leads to a start request.
    const QString status = QString::fromStdString(a->status.value_or(""));
    if (status == "Running") return;
    // With a limit of 4, counts 0 to 3 each send a start; the fifth answer that is not "Running"
    // is only logged. A "Running" answer does not reset the count.
    if (retryCount_ < kMaxRetries) {
      TalLog::error("Talvo service was not running hence triggering it : " + status);
      ++retryCount_;
      sendDataToTrayApp({{"operation", "start"}, {"serviceName", "talvo-svc"}});
    } else {
      TalLog::error("Max Retry count hit for " + QString::fromStdString(a->operation) + " : " +
                    QString::number(retryCount_));
    }
    return;
  }
  if (a->operation == "checkForWazuhResponse") {
    // An exception takes precedence over a status in the same answer.
    if (a->exception) {
      TalLog::error("Exception occurred while installAndTriggering Wazuh |Exception : " +
                    QString::fromStdString(*a->exception));
    } else {
      TalLog::error("Status of installAndTriggerWazuh : " + QString::fromStdString(a->status.value_or("")));
    }
  }
}

void TrayAppConnection::updateUninstallCode(const QString& passcode) {
  TPrefs& prefs = TPrefs::getInstance();
  // A failed read ends the call with nothing stored or sent; a passcode that was never stored is
  // no failure and counts as a change.
  auto stored = prefs.getString("uninstall_passcode");
  if (!stored) {
    TalLog::error("Error while reading the uninstall passcode : " + QString::fromStdString(stored.error().Text()));
    return;
  }
  if (stored->has_value() && **stored == passcode) {
    TalLog::trace("No change in Passcode");
    return;
  }
  // Once this value is stored, another call with the same passcode stops at the comparison above
  // and sends nothing.
  prefs.setString("uninstall_passcode", passcode);
  TalLog::error("Updating New Uninstall Passcode");
  sendDataToTrayApp({{"operation", "updatePasscode"}, {"passcode", passcode.toStdString()}});
}

// An empty devPosUrl is sent as "edr". The result is not awaited here.
void TrayAppConnection::installAndTriggerWazuh(const QString& devPosUrl) {
  sendDataToTrayApp(
      {{"operation", "checkWazuhInstalled"}, {"devPosUrl", devPosUrl.isEmpty() ? "edr" : devPosUrl.toStdString()}});
}

}  // namespace ui
