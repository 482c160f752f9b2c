#include "talc-common/eaptls/conn.h"

#include <algorithm>
#include <cstring>

#include "common/utils/logger/log.h"

namespace eaptls {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

base::Result<std::size_t> Conn::Read(uint8_t* dst, std::size_t n) {
  if (conn_) return conn_->Read(dst, n);
  logger::Trace("Entering Conn:Read");
  struct Exit {
    ~Exit() { logger::Trace("Existing Conn:Read"); }
  } exitLine;
  if (n == 0) return std::size_t{0};
  if (buff_.empty()) {
    if (idle_) idle_->TrySend(taken_.load());
    auto block = inChan_->Recv();
    if (!block || block->empty()) return base::Fail(ErrEOF());
    taken_.fetch_add(1);
    buff_ = std::move(*block);
  }
  const std::size_t k = std::min(n, buff_.size());
  std::memcpy(dst, buff_.data(), k);
  buff_.erase(buff_.begin(), buff_.begin() + static_cast<std::ptrdiff_t>(k));
  return k;
}

base::Result<std::size_t> Conn::Write(const uint8_t* src, std::size_t n) {
  if (conn_) return conn_->Write(src, n);
  logger::Trace("Entering Conn:Write");
  struct Exit {
    ~Exit() { logger::Trace("Existing Conn:Write"); }
  } exitLine;
  if (!outChan_->Send(Bytes(src, src + n))) {
    logger::Tracef("EAP TLS Conn:Write: Recovered from panic: {}", "send on closed channel");
    return std::size_t{0};
  }
  return n;
}

base::Status Conn::Close() {
  if (conn_) return conn_->Close();
  logger::Trace("Entering Conn:Close");
  logger::Trace("Existing Conn:Close");
  return {};
}

std::optional<std::string> Conn::LocalAddr() {
  if (conn_) return conn_->LocalAddr();
  return std::nullopt;
}
std::optional<std::string> Conn::RemoteAddr() {
  if (conn_) return conn_->RemoteAddr();
  return std::nullopt;
}
base::Status Conn::SetDeadline(base::TimePoint t) {
  if (conn_) return conn_->SetDeadline(t);
  return {};
}
base::Status Conn::SetReadDeadline(base::TimePoint t) {
  if (conn_) return conn_->SetReadDeadline(t);
  return {};
}
base::Status Conn::SetWriteDeadline(base::TimePoint t) {
  if (conn_) return conn_->SetWriteDeadline(t);
  return {};
}

}  // namespace eaptls
