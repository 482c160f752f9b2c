// A peer or privilege a Qt test needs is missing (root, setpriv, a network
// namespace): a skip on a developer's machine, a failure in CI (the CI
// variable set), so a missing install step cannot pass.
#pragma once

#include <QTest>
#include <QtGlobal>

namespace ui::testing {

inline bool ciWantsPeer() {
  const QByteArray ci = qgetenv("CI");
  return !ci.isEmpty() && ci != "0" && ci != "false";
}

}  // namespace ui::testing

#define REQUIRE_PEER_OR_SKIP(cond, why)            \
  do {                                             \
    if (!(cond)) {                                 \
      if (::ui::testing::ciWantsPeer()) QFAIL(why); \
      QSKIP(why);                                  \
    }                                              \
  } while (0)
