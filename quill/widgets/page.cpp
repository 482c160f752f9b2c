/*
 * One flag stops both rebuilds and disposal; it is set before dispose() runs, so re-entry does
 * nothing.
 */
#include "quill/widgets/page.h"

namespace kit {

Page::Page(QWidget* parent) : QWidget(parent) {}

Page::~Page() { disposed_ = true; }

void Page::rebuild() {
  if (disposed_) return;
  ++rebuildCount_;
  onRebuild();
}

void Page::disposeOnce() {
  if (disposed_) return;
  disposed_ = true;
  dispose();
}

}  // namespace kit
