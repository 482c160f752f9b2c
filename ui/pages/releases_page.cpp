#include "ui/pages/releases_page.h"

#include <QLabel>
#include <QMetaObject>
#include <QTextEdit>
#include <QVBoxLayout>

#include "quill/widgets/navigator.h"
#include "ui/app/tal_theme.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace ui {

ReleasesPage::ReleasesPage(QWidget* parent) : kit::Page(parent) {
  setObjectName("ReleasesPage");
  const ThemeData& t = TalTheme::getThemeData();
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, t.scaffoldBackgroundColor);
  setPalette(pal);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName("ReleasesTitle");
  titleLabel_->setAlignment(Qt::AlignCenter);
  titleLabel_->setFont(t.headline6.font());
  titleLabel_->hide();
  v->addWidget(titleLabel_);

  // The notes: fifth heading at 1.4 times the text scale, justified, margin 16.
  const TextStyle style = t.headline5.scaled(1.4);
  body_ = new QTextEdit(this);
  body_->setObjectName("ReleasesNotes");
  body_->setReadOnly(true);
  body_->setFrameShape(QFrame::NoFrame);
  body_->setFont(style.font());
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette bp = body_->palette();
  bp.setColor(QPalette::Base, t.scaffoldBackgroundColor);
  bp.setColor(QPalette::Text, style.color);
  body_->setPalette(bp);
  QTextOption opt = body_->document()->defaultTextOption();
  opt.setAlignment(Qt::AlignJustify);
  opt.setWrapMode(QTextOption::WordWrap);
  body_->document()->setDefaultTextOption(opt);
  body_->document()->setDocumentMargin(16);
  v->addWidget(body_, 1);

  // Both at once when the page opens; each is set when its answer comes.
  QMetaObject::invokeMethod(
      this,
      guarded([this] {
        loadTitle();
        loadReleaseNotes();
      }),
      Qt::QueuedConnection);
}

QString ReleasesPage::notesAssetName(const QString& platformWord) {
  return "assets/docs/releases_" + platformWord + ".txt";
}

void ReleasesPage::loadTitle() {
  // A missing version leaves the title empty.
  auto version = getVersion();
  QString title = version && version->has_value() ? **version : QString();
  setState([&] { title_ = title; });
}

void ReleasesPage::loadReleaseNotes() {
  // The platform word of this build is "windows" (it behaves as the Windows one).
  auto text = getFileData(notesAssetName(kPlatformWord));
  // A missing asset leaves the body empty; nothing is shown or logged.
  if (!text) return;
  setState([&] { notes_ = *text; });
}

void ReleasesPage::onRebuild() {
  // Under the navigator's top bar the title goes there; standing alone, the page shows it itself.
  bool underBar = parentWidget() && parentWidget()->objectName() == "PageFrame";
  if (kit::Navigator* nav = kit::Navigator::of(this); nav && underBar) nav->setTitle(this, title_);
  titleLabel_->setText(title_);
  titleLabel_->setVisible(!underBar);
  if (body_->toPlainText() != notes_) body_->setPlainText(notes_);
}

}  // namespace ui
