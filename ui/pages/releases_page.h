// The release notes screen: the application's version as its title and the
// platform's notes asset, whole and unchanged, in a scrolling justified text.
#pragma once

#include <QString>

#include "quill/widgets/page.h"

class QLabel;
class QTextEdit;

namespace ui {

class ReleasesPage : public kit::Page {
  Q_OBJECT

 public:
  explicit ReleasesPage(QWidget* parent = nullptr);

  // The notes asset of a platform word: "assets/docs/releases_<word>.txt".
  static QString notesAssetName(const QString& platformWord);
  // Loads the notes and shows them (empty when the asset cannot be loaded).
  void loadReleaseNotes();

  const QString& title() const { return title_; }
  const QString& notes() const { return notes_; }

 protected:
  void onRebuild() override;

 private:
  void loadTitle();
  QString title_;
  QString notes_;
  QLabel* titleLabel_;  // shown when the page stands without the navigator's top bar
  QTextEdit* body_;
};

}  // namespace ui
