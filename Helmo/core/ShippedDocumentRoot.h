// The first start's copy of the shipped document root (the label bundles, and whatever else
// the install ships in share/stavolo/www) into the data folder's document root, as an
// installer would place it there. Called once by the program's start routine, before the
// web front exists.
#pragma once
#include <string>

namespace ShippedDocumentRoot {

// Copies the folder shipped into root when root does not exist yet; an existing root (the
// user's own pages) is never touched. The copy is made beside root and renamed into place,
// so root never appears half-filled. Logs what it did; false when a copy was due and failed.
bool seed(const std::string& root, const std::string& shipped);

}  // namespace ShippedDocumentRoot
