#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

namespace Imaging::Detail {

// Decodes a JPEG XR file in the vimorella-jxr-decode helper process, which
// runs with memory and CPU limits; the parent adds a wall-clock time-out and
// checks the declared size before allocating. A crash, a non-zero exit, a
// time-out or output that does not match its header fails the load.
// The result is Format_RGBA8888, or Format_RGBX8888 for an opaque picture.
// A declared size above pixelLimit (0: the file limit) is refused before
// anything is allocated.
bool decodeWithJxrHelper(const QString &path, QImage *out, QString *error, qint64 pixelLimit = 0);

// Replaces the helper (program, arguments placed before the file path) and
// the time-out, so tests can stand in a helper that hangs, crashes or lies.
// An empty program restores the real helper and the default time-out.
void setJxrHelper(const QString &program, const QStringList &arguments = {}, int timeoutMs = -1);

// The wall-clock bound on one helper run: 30 s, above the helper's own CPU
// limit, so a busy machine does not cut short a large but honest picture.
int defaultJxrTimeoutMs();

} // namespace Imaging::Detail
