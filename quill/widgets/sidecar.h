// The sidecar of a picture: each named element of a window (objectName,
// class, geometry in the window, visible text, shown or not, and "focused"
// on the one with the keyboard focus) as JSON, so a
// checker or a driver of the real window can find what a picture shows.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

namespace kit {

// The sidecar of `top` as JSON text.
QByteArray sidecarJson(QWidget* top);
// Writes it to `path` (through a temporary file and a rename).
bool writeSidecar(QWidget* top, const QString& path);
// With CORVANTA_UI_SIDECAR naming a file, writes the sidecar of `top` there
// after each painted change; unset, does nothing.
void installSidecarFromEnv(QWidget* top);
// With CORVANTA_UI_FIRST_PAINT naming a file, writes there once, after the
// first paint of `top` has ended, the process clock's time of that moment in
// nanoseconds since the epoch (a start-up benchmark's finish line); unset,
// does nothing.
void installFirstPaintStampFromEnv(QWidget* top);

}  // namespace kit
