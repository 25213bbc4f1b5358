// The updater's embedded resources: boot programs, firmware images, pictures,
// the writer program and the decoder images, each under its own name.
#pragma once

#include <QByteArray>
#include <QString>

// The bytes of the resource `name`. Raises platform::Exception with the text
// "Resource <name> not found" when the program carries no such resource.
QByteArray LoadResource(const QString& name);

// Whether the program carries the resource `name`.
bool HasResource(const QString& name);
