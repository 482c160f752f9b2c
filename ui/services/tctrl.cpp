/*
 * Sends JSON requests as UDP datagrams to a controller on the local host and hands each answer to
 * the caller's handler. Every request gets a fresh id, under which its handler is stored; answers
 * arrive on a separate listening socket and name that id in "rid". A "progress" answer leaves the
 * handler in place, while "success" or "failed" ends the exchange and removes it. init() has to
 * open the listener before answers can be received.
 */
#include "ui/services/tctrl.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>
#include <QUuid>

#include "ui/config/settings.h"
#include "ui/services/loopback_udp.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/wire/peer_wire.h"

namespace ui {

namespace {

// Converts by way of JSON text. Invalid UTF-8 is replaced instead of making dump() throw, and
// anything but an object gives an empty map.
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
  socket_ = loopback::bindListener(&owner_, settings().controllerAnswerPort, "controller answer", &listenerError_);
  // A failed bind leaves socket_ null, so a later call tries again.
  if (!socket_) return;
  QObject::connect(socket_, &QUdpSocket::readyRead, &owner_, [this] {
    loopback::readDatagrams(socket_, "Error while handling incoming ueapp message :",
                            [this](const QString& text) { handleIncomingMessage(text); });
  });
}

void TCtrl::uploadLogs(TCtrlResponseHandler handler) {
  auto user = TPrefs::getInstance().getString("username");
  QString username = user && user->has_value() ? **user : QString();
  base::Json req = base::Json::object();
  // A placeholder: sendMessage swaps it for the real id in the finished text.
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
  // Stored before the datagram goes out, so that an answer can't arrive ahead of its handler.
  handlers_[id] = std::move(handler);
  QUdpSocket sock;
  // Port 0 lets the system choose a free port; answers don't come back to it.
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
  // Unknown ids are ignored, which also covers a repeated final answer, as the first one removed
  // the entry.
  if (it == handlers_.end()) return;
  const std::string st = status->get<std::string>();
  // A copy, because the callback may send again or call reset() and so change handlers_ while it
  // runs. For the same reason the entry is removed by id afterwards, not through the iterator.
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
  // Deletion waits for the event loop, so this also works while the timer's own signal is being
  // handled.
  if (it->second) it->second->deleteLater();
  timers_.erase(it);
}

void TCtrl::removeHandler(const QString& id) { handlers_.erase(id); }

void TCtrl::reset() {
  if (socket_) {
    socket_->close();
    delete socket_;
  }
  // Cleared so that startReceiving() can bind a new listener; handlers still waiting are dropped
  // without being called.
  socket_ = nullptr;
  listenerError_.clear();
  handlers_.clear();
  timers_.clear();
}

}  // namespace ui
