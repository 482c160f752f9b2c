/*
 * Reads, checks, orders and prints versions such as "1.4.2-rc.1+37". parse takes the text apart
 * with one pattern and passes the pieces to create, which checks them before it fills in a
 * Version. compareTo looks at the three numbers, then at the pre-release segments, and leaves the
 * build out.
 */
#include "ui/utils/version.h"

#include <QRegularExpression>
#include <functional>

namespace ui {

namespace {

// \z: the end of the text (a "$" would also match before a final line feed).
const QRegularExpression& VersionPattern() {
  // Group 1 holds the numbers, 3 the pre-release and 5 the build: "1.4.2", "rc.1" and "37" for
  // "1.4.2-rc.1+37". It lets "1..2" through; ParseInt then rejects the empty piece.
  static const QRegularExpression re(R"(^([\d.]+)(-([0-9A-Za-z\-.]+))?(\+([0-9A-Za-z\-.]+))?\z)");
  return re;
}
const QRegularExpression& SegmentPattern() {
  static const QRegularExpression re(R"(^[0-9A-Za-z\-]+\z)");
  return re;
}
const QRegularExpression& BuildPattern() {
  static const QRegularExpression re(R"(^[0-9A-Za-z\-.]+\z)");
  return re;
}

base::Result<long long> ParseInt(const QString& s) {
  bool ok = false;
  long long v = s.toLongLong(&ok, 10);
  // toLongLong accepts blanks and signs around the digits; the pattern only lets digits through.
  if (!ok || s.isEmpty()) return base::Failf("Invalid radix-10 number: \"{}\"", s.toStdString());
  return v;
}

// A segment that reads as a real number in decimal ("7", "-2", "1e3"); the
// words "inf" and "nan" are text here, as are hexadecimal forms.
std::optional<double> Numeric(const QString& s) {
  static const QRegularExpression re(R"(^-?[0-9]+([eE]-?[0-9]+)?\z)");
  if (!re.match(s).hasMatch()) return std::nullopt;
  bool ok = false;
  double v = s.toDouble(&ok);
  // A number too large for a double, such as "1e999", ends here and is compared as text.
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Version> Version::create(long long major, long long minor, long long patch, const QStringList& preRelease,
                                      const QString& build) {
  for (const QString& seg : preRelease) {
    if (seg.trimmed().isEmpty()) return base::Failf("preRelease segments must not be null or empty");
    if (!SegmentPattern().match(seg).hasMatch())
      return base::Failf("preRelease segments must only contain [0-9A-Za-z-]");
  }
  if (!build.isEmpty() && !BuildPattern().match(build).hasMatch())
    return base::Failf("build must only contain [0-9A-Za-z-.]");
  if (major < 0 || minor < 0 || patch < 0) return base::Failf("Version numbers must be greater than 0");
  Version v;
  v.major_ = major;
  v.minor_ = minor;
  v.patch_ = patch;
  v.preRelease_ = preRelease;
  v.build_ = build;
  return v;
}

base::Result<Version> Version::parse(const QString& text) {
  if (text.trimmed().isEmpty()) return base::Failf("Cannot parse empty string into version");
  auto m = VersionPattern().match(text);
  if (!m.hasMatch()) return base::Failf("Not a properly formatted version string");
  QStringList parts = m.captured(1).split('.');
  long long nums[3] = {0, 0, 0};
  for (int i = 0; i < 3 && i < parts.size(); ++i) {
    auto n = ParseInt(parts[i]);
    if (!n) return base::Fail(n.error());
    nums[i] = *n;
  }
  QStringList pre;
  QString preText = m.captured(3);
  // Splitting an empty text would give one empty segment, which create refuses; without a
  // pre-release the list has to stay empty.
  if (!preText.trimmed().isEmpty()) pre = preText.split('.');
  return create(nums[0], nums[1], nums[2], pre, m.captured(5));
}

int Version::compareTo(const Version& b) const {
  const Version& a = *this;
  if (a.major_ != b.major_) return a.major_ > b.major_ ? 1 : -1;
  if (a.minor_ != b.minor_) return a.minor_ > b.minor_ ? 1 : -1;
  if (a.patch_ != b.patch_) return a.patch_ > b.patch_ ? 1 : -1;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.
  if (a.preRelease_.isEmpty()) return b.preRelease_.isEmpty() ? 0 : 1;
  if (b.preRelease_.isEmpty()) return -1;
  qsizetype n = std::max(a.preRelease_.size(), b.preRelease_.size());
  for (qsizetype i = 0; i < n; ++i) {
    bool aEnded = i >= a.preRelease_.size(), bEnded = i >= b.preRelease_.size();
    if (aEnded && bEnded) return 0;
    // When all shared segments are equal, the longer list is greater: "rc.1" comes after "rc".
    if (bEnded) return 1;
    if (aEnded) return -1;
    const QString& x = a.preRelease_[i];
    const QString& y = b.preRelease_[i];
    if (x == y) continue;
    auto xn = Numeric(x), yn = Numeric(y);
    if (xn && yn) return *xn > *yn ? 1 : -1;
    // Text ranks above a number, so "beta" is greater than "7"; only two texts reach the
    // comparison below.
    if (!xn && yn) return 1;
    if (xn && !yn) return -1;
    int c = QString::compare(x, y, Qt::CaseSensitive);  // by UTF-16 code units
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

size_t Version::hashCode() const { return std::hash<std::string>()(toString().toStdString()); }

QString Version::toString() const {
  QString s = QString("%1.%2.%3").arg(major_).arg(minor_).arg(patch_);
  if (!preRelease_.isEmpty()) s += "-" + preRelease_.join('.');
  if (!build_.trimmed().isEmpty()) s += "+" + build_.trimmed();
  return s;
}

}  // namespace ui
