#include "ui/utils/tray_app_interconnection.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/wire/peer_wire.h"
#include "ui/wire/service_wire.h"

namespace ui {

namespace {

constexpr const char* kHandlingFailed = "Error while handling incoming trayApp  message :";

QString Dump(const base::Json& j) {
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
  if (socket_) return;  // one listener
  auto* sock = new QUdpSocket(&owner_);
  const int port = settings().trayAnswerPort;
  if (!sock->bind(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port),
                  QAbstractSocket::DontShareAddress)) {
    listenerError_ = sock->errorString();
    TalLog::panic("Error while starting the tray answer listener on 127.0.0.1:" + QString::number(port) + " :" +
                  listenerError_);
    delete sock;
    return;
  }
  listenerError_.clear();
  socket_ = sock;
  QObject::connect(sock, &QUdpSocket::readyRead, &owner_, [this] { onReadable(); });
}

void TrayAppConnection::onReadable() {
  while (socket_ && socket_->hasPendingDatagrams()) {
    QNetworkDatagram dg = socket_->receiveDatagram();
    bool ok = false;
    quint32 v4 = dg.senderAddress().toIPv4Address(&ok);
    if (!ok || (v4 >> 24) != 127) {
      TalLog::error(QString(kHandlingFailed) + "datagram from " + dg.senderAddress().toString() + " dropped");
      continue;
    }
    QByteArray data = dg.data();
    if (!uiwire::IsUtf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size())))) {
      TalLog::error(QString(kHandlingFailed) + "the datagram is not UTF-8");
      continue;
    }
    handleIncomingMessage(QString::fromUtf8(data));
  }
}

void TrayAppConnection::stopReceiving() {
  TalLog::error("Stopping UDP connection");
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
    const QString status = QString::fromStdString(a->status.value_or(""));
    if (status == "Running") return;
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
  auto stored = prefs.getString("uninstall_passcode");
  if (!stored) {
    TalLog::error("Error while reading the uninstall passcode : " + QString::fromStdString(stored.error().Text()));
    return;
  }
  if (stored->has_value() && **stored == passcode) {
    TalLog::trace("No change in Passcode");
    return;
  }
  prefs.setString("uninstall_passcode", passcode);
  TalLog::error("Updating New Uninstall Passcode");
  sendDataToTrayApp({{"operation", "updatePasscode"}, {"passcode", passcode.toStdString()}});
}

void TrayAppConnection::installAndTriggerWazuh(const QString& devPosUrl) {
  sendDataToTrayApp(
      {{"operation", "checkWazuhInstalled"}, {"devPosUrl", devPosUrl.isEmpty() ? "edr" : devPosUrl.toStdString()}});
}

}  // namespace ui
