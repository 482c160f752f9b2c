#include "ui/services/tctrl.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QUuid>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/wire/peer_wire.h"
#include "ui/wire/service_wire.h"

namespace ui {

namespace {

QVariantMap ToMap(const base::Json& j) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(j.dump(-1, ' ', false, base::Json::error_handler_t::replace)))
      .object()
      .toVariantMap();
}

}  // namespace

TCtrl& TCtrl::getInstance() {
  static TCtrl* t = new TCtrl();  // lives as long as the process
  return *t;
}

void TCtrl::init() { startReceiving(); }

bool TCtrl::isListening() const { return socket_ && socket_->state() == QAbstractSocket::BoundState; }

void TCtrl::startReceiving() {
  TalLog::trace("TCtrl.startReceiving");
  if (socket_) return;  // one listener for the life of the process
  auto* sock = new QUdpSocket(&owner_);
  const int port = settings().controllerAnswerPort;
  if (!sock->bind(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port),
                  QAbstractSocket::DontShareAddress)) {
    listenerError_ = sock->errorString();
    TalLog::panic("Error while starting the controller answer listener on 127.0.0.1:" + QString::number(port) + " :" +
                  listenerError_);
    delete sock;
    return;
  }
  listenerError_.clear();
  socket_ = sock;
  QObject::connect(sock, &QUdpSocket::readyRead, &owner_, [this] { onReadable(); });
}

void TCtrl::onReadable() {
  while (socket_ && socket_->hasPendingDatagrams()) {
    QNetworkDatagram dg = socket_->receiveDatagram();
    bool ok = false;
    quint32 v4 = dg.senderAddress().toIPv4Address(&ok);
    if (!ok || (v4 >> 24) != 127) {
      TalLog::error("Error while handling incoming ueapp message :datagram from " + dg.senderAddress().toString() +
                    " dropped");
      continue;
    }
    QByteArray data = dg.data();
    if (!uiwire::IsUtf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size())))) {
      TalLog::error("Error while handling incoming ueapp message :the datagram is not UTF-8");
      continue;
    }
    handleIncomingMessage(QString::fromUtf8(data));
  }
}

void TCtrl::uploadLogs(TCtrlResponseHandler handler) {
  auto user = TPrefs::getInstance().getString("username");
  QString username = user && user->has_value() ? **user : QString();
  base::Json req = base::Json::object();
  req["id"] = "<id>";
  req["module"] = "tappsrvr";
  req["action"] = "UploadLogs";
  req["data"] = {{"username", username.toStdString()}, {"qlLogPath", TalLog::logFilePath.toStdString()}};
  sendMessage(std::move(handler), QString::fromStdString(req.dump(-1, ' ', false, base::Json::error_handler_t::replace)));
}

QString TCtrl::sendMessage(TCtrlResponseHandler handler, const QString& text) {
  TalLog::trace("sendMessageToTalvoController");
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  TalLog::debug("id=" + id);
  QString request = text;
  request.replace("<id>", id);
  TalLog::debug(request);
  handlers_[id] = std::move(handler);
  QUdpSocket sock;
  if (!sock.bind(QHostAddress(QHostAddress::LocalHost), 0)) {
    TalLog::panic("Error while sending message to tctrl :" + sock.errorString());
    return id;
  }
  qint64 n = sock.writeDatagram(request.toUtf8(), QHostAddress(QHostAddress::LocalHost),
                                static_cast<quint16>(settings().controllerPort));
  if (n < 0) {
    TalLog::panic("Error while sending message to tctrl :" + sock.errorString());
    return id;
  }
  TalLog::debug(QString::number(n) + " bytes sent.");
  return id;  // the socket closes here; answers come to the listener
}

void TCtrl::handleIncomingMessage(const QString& text) {
  TalLog::trace("tctrl.handleIncomingMessage message: " + text);
  auto a = uiwire::ReadControllerAnswer(text.toStdString());
  if (!a) return;  // not JSON, or no "type": ignored
  if (a->type == "response") handleResponse(a->object);
}

void TCtrl::handleResponse(const base::Json& answer) {
  auto rid = answer.find("rid");
  auto status = answer.find("status");
  if (rid == answer.end() || !rid->is_string() || status == answer.end() || !status->is_string()) return;
  const QString id = QString::fromStdString(rid->get<std::string>());
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return;
  const std::string st = status->get<std::string>();
  TCtrlResponseHandler h = it->second;
  if (st == "success") {
    removeTimer(id);
    h.success(ToMap(answer));
    removeHandler(id);
  } else if (st == "failed") {
    removeTimer(id);
    h.failed(ToMap(answer));
    removeHandler(id);
  } else if (st == "progress") {
    h.progress(ToMap(answer));
  }
}

void TCtrl::removeTimer(const QString& id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second) it->second->deleteLater();
  timers_.erase(it);
}

void TCtrl::removeHandler(const QString& id) { handlers_.erase(id); }

void TCtrl::reset() {
  if (socket_) {
    socket_->close();
    delete socket_;
  }
  socket_ = nullptr;
  listenerError_.clear();
  handlers_.clear();
  timers_.clear();
}

}  // namespace ui
