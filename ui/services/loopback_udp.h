// The listening side of the UI's local UDP links (the service's events, the
// controller's and the tray's answers): one socket on 127.0.0.1 at a port of
// the settings, and only loopback senders' UTF-8 datagrams reach the link.
#pragma once

#include <QString>
#include <functional>

class QObject;
class QUdpSocket;

namespace ui::loopback {

// Binds a UDP socket owned by `parent` to 127.0.0.1:`port` without address
// sharing (a second socket on the port would split the datagrams). When the
// port is taken: the line "Error while starting the <what> listener on
// 127.0.0.1:<port> :<why>" at the panic level, `*error` = why, and nullptr.
QUdpSocket* bindListener(QObject* parent, int port, const QString& what, QString* error);

// Reads every pending datagram of `sock`. One from outside 127.0.0.0/8 or
// not UTF-8 is dropped with an error line led by `dropPrefix`; the text of
// the others goes to `onText`. `onLoopback`, when set, runs for each datagram
// of a loopback sender before its text is checked. Stops when a handler
// closes the socket.
void readDatagrams(QUdpSocket* sock, const QString& dropPrefix, const std::function<void(const QString&)>& onText,
                   const std::function<void()>& onLoopback = {});

}  // namespace ui::loopback
