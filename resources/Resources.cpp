/*
 * Reads named files from the Qt resource tree under ":/zt9300/". LoadResource throws
 * platform::Exception on an empty or unopenable name, while HasResource just answers false.
 */
#include "Resources.h"

#include "Errors.h"

#include <QFile>

namespace {

QString ResourcePath(const QString& name) { return QStringLiteral(":/zt9300/") + name; }

}  // namespace

QByteArray LoadResource(const QString& name) {
  QFile file(ResourcePath(name));
  // An empty name fails even when the open succeeds.
  if (name.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    throw platform::Exception("Resource " + name.toStdString() + " not found");
  }
  return file.readAll();
}

bool HasResource(const QString& name) { return !name.isEmpty() && QFile::exists(ResourcePath(name)); }
