// An immutable semantic version: major.minor.patch, optional pre-release
// segments and an optional build text, with parsing, ordering and a text form.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>

#include "common/base/error.h"

namespace ui {

class Version {
 public:
  // Checks its values: numbers not negative, segments not empty and of
  // [0-9A-Za-z-], the build of [0-9A-Za-z-.].
  static base::Result<Version> create(long long major, long long minor, long long patch,
                                      const QStringList& preRelease = {}, const QString& build = {});
  // Fails with "Cannot parse empty string into version" for empty or blank
  // text and "Not a properly formatted version string" for a text that is no
  // version; missing minor or patch numbers count as 0.
  static base::Result<Version> parse(const QString& text);

  long long major() const { return major_; }
  long long minor() const { return minor_; }
  long long patch() const { return patch_; }
  QStringList preRelease() const { return preRelease_; }
  const QString& build() const { return build_; }

  // Negative, zero or positive; the build text takes no part.
  int compareTo(const Version& other) const;
  bool operator>(const Version& other) const { return compareTo(other) > 0; }
  bool operator<(const Version& other) const { return compareTo(other) < 0; }
  bool operator==(const Version& other) const { return compareTo(other) == 0; }
  // The hash of the text form (which includes the build text).
  size_t hashCode() const;
  QString toString() const;

 private:
  Version() = default;
  long long major_ = 0, minor_ = 0, patch_ = 0;
  QStringList preRelease_;
  QString build_;
};

}  // namespace ui
