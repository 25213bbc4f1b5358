#include "Controls.h"

#include <QGroupBox>
#include <QPalette>
#include <QRadioButton>
#include <QVariant>
#include <QWidget>

namespace platform {
namespace {

constexpr char kTagProperty[] = "zt_tag";

QList<QRadioButton*> Items(const QGroupBox* group) {
  return group->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
}

}  // namespace

void SetFontColor(QWidget* control, const QColor& color) {
  QPalette palette = control->palette();
  // Labels draw with WindowText, buttons with ButtonText, edits with Text;
  // setting all three makes the colour independent of the control's kind.
  // The disabled group is left to the style, as a disabled control shows
  // its text greyed whatever its colour.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, color);
    palette.setColor(group, QPalette::ButtonText, color);
    palette.setColor(group, QPalette::Text, color);
  }
  control->setPalette(palette);
}

QColor FontColor(const QWidget* control) {
  return control->palette().color(QPalette::Active, control->foregroundRole());
}

int Tag(const QObject* object) { return object->property(kTagProperty).toInt(); }

void SetTag(QObject* object, int tag) { object->setProperty(kTagProperty, tag); }

int ItemIndex(const QGroupBox* group) {
  const auto items = Items(group);
  for (int i = 0; i < items.size(); ++i) {
    if (items[i]->isChecked()) return i;
  }
  return -1;
}

void SetItemIndex(QGroupBox* group, int index) {
  const auto items = Items(group);
  if (index >= 0 && index < items.size()) {
    items[index]->setChecked(true);
    return;
  }
  for (QRadioButton* item : items) {
    // Unchecking needs the group's exclusivity lifted for a moment.
    item->setAutoExclusive(false);
    item->setChecked(false);
    item->setAutoExclusive(true);
  }
}

}  // namespace platform
