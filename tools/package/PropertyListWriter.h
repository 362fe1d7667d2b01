#pragma once

#include "common/PropertyList.h"

#include <QByteArray>

namespace varnel::tools {

// The XML form of a property list, as the stand-ins print and store it; the core's reader
// (parsePropertyList) reads it back exactly. Dictionary keys come in sorted order.
QByteArray writePropertyList(const PropertyListValue& value);

} // namespace varnel::tools
