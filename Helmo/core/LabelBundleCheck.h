// A check of an ICU resource bundle file before ICU reads it. ICU trusts the offsets inside
// a bundle, so a damaged or hostile file in the document root's i18n folder would make it
// read outside the file. A label bundle passes when its header, its index and its root
// table are whole, every key and every text item lies inside the file, and it neither
// names another bundle (alias, parent) nor needs a pool bundle.
#pragma once
#include <string>

namespace Localization {

// The bytes of a .res file (header included).
bool isSoundLabelBundle(const std::string& bytes);

}  // namespace Localization
