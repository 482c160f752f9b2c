// Pictures of the screens for a person to look at, and their checks.
// A picture test shows a page in a top-level window of 420 x 640 (the view of
// the window program), takes the picture from the display server and saves
// screenshots/<page>-<state>.png with its sidecar (.json) and a line in
// screenshots/INDEX.txt that says what a person should see. Run under
// pictures.sh (Xvfb), each page's first state is taken once more at
// QT_SCALE_FACTOR=1.5 (<page>-<state>@1.5x.png) and each page gets a contact
// sheet (contact-<page>.png).
#pragma once

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

namespace kit::testing {

inline constexpr int kViewWidth = 420;
inline constexpr int kViewHeight = 640;

class PictureBook {
 public:
  // `page`: the picture's name before the state ("releases", "overlay").
  explicit PictureBook(const QString& page);
  ~PictureBook();
  // The top-level window of 420 x 640 (white background) to put the page in.
  QWidget* window() { return window_; }
  // Puts `content` into the window, filling it, and shows the window.
  void show(QWidget* content);
  // Takes the picture of the state ("" gives <page>.png). `whatToSee` goes to
  // INDEX.txt. At scale 1.5 only the book's first state is taken; the others
  // return an empty path. Returns the PNG's path.
  QString take(const QString& state, const QString& whatToSee);
  // The folder of the pictures (CORVANTA_SCREENSHOTS, else ./screenshots).
  static QString folder();
  static qreal scale();

 private:
  QString page_;
  QWidget* window_;
  int taken_ = 0;
};

// The picture of a window as the display server shows it (offscreen: the
// window's own rendering).
QImage grabWindow(QWidget* window);

// --- checks ---
struct SidecarElement {
  QString objectName, className, text;
  QRect geometry;
  bool shown = false;
};
struct Sidecar {
  QSize size;
  std::vector<SidecarElement> elements;
  // The first element of that objectName, if any.
  const SidecarElement* find(const QString& objectName) const;
};
std::optional<Sidecar> readSidecar(const QString& pngOrJsonPath);

// True when the pixel at the logical point (scaled by the image's device
// pixel ratio) is within `tolerance` of `want` on every channel; `why` gets
// the pixel found.
bool pixelNear(const QImage& image, QPoint logical, QColor want, int tolerance, QString* why = nullptr);

}  // namespace kit::testing
