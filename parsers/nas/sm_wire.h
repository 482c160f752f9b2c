// Bounded octet cursors used by the session management codecs. An OctetWriter never
// writes past the buffer it was given and a Reader never reads past the octets
// it was given; both report the first overrun and stay failed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nas::smwire {

class OctetWriter {
 public:
  explicit OctetWriter(std::span<uint8_t> buf) : buf_(buf) {}

  bool Ok() const { return ok_; }
  std::size_t Pos() const { return pos_; }

  void U8(uint8_t v) {
    if (!Room(1)) return;
    buf_[pos_++] = v;
  }
  void U16(uint16_t v) {
    if (!Room(2)) return;
    buf_[pos_++] = static_cast<uint8_t>(v >> 8);
    buf_[pos_++] = static_cast<uint8_t>(v);
  }
  void Bytes(std::span<const uint8_t> v) {
    if (!Room(v.size())) return;
    for (uint8_t b : v) buf_[pos_++] = b;
  }
  // Keeps n octets to be filled in later with Set8/Set16; returns their place.
  std::size_t Reserve(std::size_t n) {
    std::size_t at = pos_;
    if (!Room(n)) return at;
    for (std::size_t i = 0; i < n; ++i) buf_[pos_++] = 0;
    return at;
  }
  void Set8(std::size_t at, uint8_t v) {
    if (ok_ && at < pos_) buf_[at] = v;
  }
  void Set16(std::size_t at, uint16_t v) {
    if (ok_ && at + 2 <= pos_) {
      buf_[at] = static_cast<uint8_t>(v >> 8);
      buf_[at + 1] = static_cast<uint8_t>(v);
    }
  }

 private:
  bool Room(std::size_t n) {
    if (!ok_ || buf_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<uint8_t> buf_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

inline uint16_t Be16(std::span<const uint8_t> v, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(v[at]) << 8 | v[at + 1]);
}

}  // namespace nas::smwire
