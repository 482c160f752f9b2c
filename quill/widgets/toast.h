// Short notices at the bottom of a page: toasts (a rounded box shown for a
// given time) and snack bars (a bar with the action "OK").
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "common/base/clock.h"

namespace kit {

inline constexpr base::Duration kToastDuration = base::Millisecond * 1200;
inline constexpr base::Duration kSnackBarDuration = base::Second * 4;

// How a toast box looks. The default: the text centred in a dark rounded box
// as wide as the text needs; the side menu's: black at 45 %, corners of
// radius 25, 350 wide.
struct ToastLook {
  QColor box{0x32, 0x32, 0x32, 0xE6};
  int radius = 12;
  int width = -1;  // -1: as wide as the text needs, within the page's margins
  int maxLines = 5;
  static ToastLook menu() { return {QColor(0, 0, 0, 115), 25, 350, 5}; }
};

// Shows `text` in the page's toast box for 1.2 s (or `d`): the text centred
// in a rounded box at the bottom, at most 5 lines, the font shrunk to fit,
// an ellipsis beyond. A new toast of the page replaces the one shown.
void showToast(QWidget* page, const QString& text);
void showToast(QWidget* page, const QString& text, base::Duration d, const ToastLook& look = {});

// Removes the snack bar the page shows and shows `text` in a new one with the
// action "OK", which only closes it; it goes by itself after 4 s.
void showSnackBarWithKey(QWidget* page, const QString& text);

// The notice a page shows now (objectName "Toast" / "SnackBar"), or null.
QWidget* currentToast(QWidget* page);
QWidget* currentSnackBar(QWidget* page);

}  // namespace kit
