// A folder listing for the settings page: "pathName", "success" (the write test's text) and
// "folders" (every name but ".").
// Built on the caller's thread and then an ordinary document to serialize; keeps no state.
#pragma once
#include <string>
#include <vector>

#include "Ruvel/JSONDocument.h"

class JSONGetFolders : public Ruvel::JSONDocument {
public:
    JSONGetFolders(const std::string& path, const std::vector<std::string>& names,
                   const std::string& writeTest);

private:
    void convert(const std::string& path, const std::vector<std::string>& names,
                 const std::string& writeTest);
};
