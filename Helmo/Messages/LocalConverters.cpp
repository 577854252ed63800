// The converters of the program's own answers: operation progress, drives and folders.
#include <iomanip>
#include <locale>
#include <sstream>

#include "Messages/JSONGetDevices.h"
#include "Messages/JSONGetFolders.h"
#include "Messages/JSONOperationProgressInformations.h"
#include "Pexo/Logger.h"

JSONOperationProgressInformations::JSONOperationProgressInformations(
    const OperationProgress& progress) {
    Ruvel::TaggedValue root = getDocument();
    root["status"] = progress.status;
    root["operationCode"] = progress.operationCode;
    // Fixed notation with six decimals, whatever the process locale.
    std::ostringstream percent;
    percent.imbue(std::locale::classic());
    percent << std::fixed << std::setprecision(6) << progress.percent;
    // The percent goes out as text, not as a JSON number, so the trailing zeros survive: 42.5 is
    // sent as "42.500000".
    root["progress"] = percent.str();
    root["description"] = progress.errorDescription;
    root["file_name"] = progress.message;
}

JSONGetDevices::JSONGetDevices(const std::vector<std::string>& roots) { convert(roots); }

void JSONGetDevices::convert(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        Pexo::Logger::instance().log(3, "Orvik::DrovaneAppl::JSONGetDevices::convert",
                                     " device:" + root);
        // The "devices" lookup sits inside the loop, so an empty list never touches the member and
        // it stays absent instead of becoming an empty array.
        getDocument()["devices"].append() = root;
    }
}

JSONGetFolders::JSONGetFolders(const std::string& path, const std::vector<std::string>& names,
                               const std::string& writeTest) {
    convert(path, names, writeTest);
}

void JSONGetFolders::convert(const std::string& path, const std::vector<std::string>& names,
                             const std::string& writeTest) {
    Ruvel::TaggedValue root = getDocument();
    root["pathName"] = path;
    // ApplySettings::getFolders passes "0" when the browse step was taken, and "wriden" or
    // "accden" when it was not.
    root["success"] = writeTest;
    for (const std::string& name : names) {
        // Only the entry for the folder itself is dropped. The names ".", ".." and "CHARTS" give
        // "folders" as "..", "CHARTS", so the page can still offer the step up, which rebuildPath
        // understands. As with the drives, no names means no "folders" member.
        if (name == ".") continue;
        Pexo::Logger::instance().log(3, "Orvik::DrovaneAppl::JSONGetFolders::convert",
                                     " folder:" + name);
        root["folders"].append() = name;
    }
}
