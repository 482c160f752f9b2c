#include "ui/services/tvpn.h"

#include <QDebug>
#include <memory>

#include "quill/method_channel.h"
#include "quill/method_result.h"
#include "ui/utils/utils.h"

namespace ui {

namespace {

// Invokes `method` without arguments; the result and a platform failure go to
// the debug console, anything else ends the call with that failure.
void Invoke(const char* channel, const char* method, ChannelDone done) {
  auto finish = [done](base::Status st) {
    if (done) done(std::move(st));
  };
  quill::BinaryMessenger* m = uiMessenger();
  if (!m) {
    qDebug().noquote() << channel << method << ": not implemented";
    finish(base::Failf("{}.{}: not implemented", channel, method));
    return;
  }
  quill::MethodChannel ch(m, channel);
  ch.InvokeMethod(method, quill::EncodableValue(),
                  std::make_unique<quill::MethodResultFunctions>(
                      [finish](const quill::EncodableValue&) {
                        qDebug() << "result received";
                        finish({});
                      },
                      [finish](const std::string& code, const std::string& message, const quill::EncodableValue&) {
                        qDebug().noquote() << QString::fromStdString(code) << QString::fromStdString(message);
                        finish({});
                      },
                      [finish, channel, method] {
                        qDebug().noquote() << channel << method << ": not implemented";
                        finish(base::Failf("{}.{}: not implemented", channel, method));
                      }));
}

}  // namespace

void TVPN::init(ChannelDone done) { Invoke("tvpnChannel", "init", std::move(done)); }
void TVPN::connect(ChannelDone done) { Invoke("tvpnChannel", "connect", std::move(done)); }
void TVPN::disconnect(ChannelDone done) { Invoke("tvpnChannel", "disconnect", std::move(done)); }
void TVPN::enableBackgroundMusic(ChannelDone done) { Invoke("tvpnChannel", "enableBackgroundMusic", std::move(done)); }
void TVPN::disableBackgroundMusic(ChannelDone done) { Invoke("tvpnChannel", "disableBackgroundMusic", std::move(done)); }
void TVPN::stopSplashAudio(ChannelDone done) { Invoke("tvpnChannel", "stopSplashAudio", std::move(done)); }
void Hostlink::reStartServices(ChannelDone done) { Invoke("hostlink", "reStartService", std::move(done)); }

}  // namespace ui
