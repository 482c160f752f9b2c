#include "ui/services/loopback_udp.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>
#include <string_view>

#include "ui/services/tallog.h"
#include "ui/wire/service_wire.h"

namespace ui::loopback {

QUdpSocket* bindListener(QObject* parent, int port, const QString& what, QString* error) {
  auto* sock = new QUdpSocket(parent);
  if (!sock->bind(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port),
                  QAbstractSocket::DontShareAddress)) {
    *error = sock->errorString();
    TalLog::panic("Error while starting the " + what + " listener on 127.0.0.1:" + QString::number(port) + " :" +
                  *error);
    delete sock;
    return nullptr;
  }
  error->clear();
  return sock;
}

void readDatagrams(QUdpSocket* sock, const QString& dropPrefix, const std::function<void(const QString&)>& onText,
                   const std::function<void()>& onLoopback) {
  QPointer<QUdpSocket> s(sock);  // a handler may close the link
  while (s && s->hasPendingDatagrams()) {
    // Taken off the queue before the checks, so a dropped datagram can't stall the loop.
    QNetworkDatagram dg = s->receiveDatagram();
    bool ok = false;
    quint32 v4 = dg.senderAddress().toIPv4Address(&ok);
    if (!ok || (v4 >> 24) != 127) {
      TalLog::error(dropPrefix + "datagram from " + dg.senderAddress().toString() + " dropped");
      continue;
    }
    if (onLoopback) onLoopback();
    QByteArray data = dg.data();
    if (!uiwire::IsUtf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size())))) {
      TalLog::error(dropPrefix + "the datagram is not UTF-8");
      continue;
    }
    onText(QString::fromUtf8(data));
  }
}

}  // namespace ui::loopback
