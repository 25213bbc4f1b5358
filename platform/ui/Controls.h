// Small helpers that give Qt widgets the few control properties the windows
// use as data: the font colour of a control (a button's status colour), an
// integer tag on any object, and the chosen item of a radio group.
#pragma once

#include <QColor>

class QGroupBox;
class QObject;
class QWidget;

namespace platform {

// The text colour of a control, for the enabled state. A button's text colour
// is its status colour.
void SetFontColor(QWidget* control, const QColor& color);
QColor FontColor(const QWidget* control);

// The integer tag of a control or component; 0 until set.
int Tag(const QObject* object);
void SetTag(QObject* object, int tag);

// A group box used as a radio group: its radio buttons, in the order in which
// they are its children, are its items. -1 when none is chosen.
int ItemIndex(const QGroupBox* group);
void SetItemIndex(QGroupBox* group, int index);

}  // namespace platform

// The names the windows use.
using platform::FontColor;
using platform::SetFontColor;
using platform::SetTag;
using platform::Tag;
