// The board status colours: the font colour of a board button, and of the
// "VersionCheck" button for the version check's own state.
#pragma once

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace boardcolor {

// An update or a version check is running.
inline QColor Yellow() { return QColor(255, 255, 0); }
// The board was written successfully.
inline QColor Blue() { return QColor(0, 0, 255); }
// The update failed, or the version check got no complete reply.
inline QColor Red() { return QColor(255, 0, 0); }
// Up to date; on "VersionCheck": a complete reply arrived.
inline QColor Green() { return QColor(0, 128, 0); }
// Update needed.
inline QColor Fuchsia() { return QColor(255, 0, 255); }
// No version known, or a receiver of another model: the system's grey text.
inline QColor Gray() { return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText); }
// Neutral: the system's window-text colour.
inline QColor WindowText() { return QApplication::palette().color(QPalette::Active, QPalette::WindowText); }

}  // namespace boardcolor
