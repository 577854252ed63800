// docs/ lists exactly the commands the program serves: the browser commands of
// docs/browser-commands.md and the client messages of docs/client-messages.md (one
// "### `name`" heading each) against the request rows of the command table that Root binds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/CommandTable.h"
#include "servers/WebRequestNaming.h"

namespace {

using Names = std::set<std::string>;

// The names of a page's "### `name`" headings; a name given twice is reported.
Names documented(const std::string& page) {
    std::ifstream in(std::string(STAVOLO_DOCS) + "/" + page);
    EXPECT_TRUE(in) << page;
    const std::regex heading("^### `([^`]+)`\\s*$");
    Names names;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, heading)) continue;
        EXPECT_TRUE(names.insert(match[1]).second) << page << " lists " << match[1] << " twice";
    }
    return names;
}

// What the command table binds to requests: browser keywords, and the client messages
// (every other type but the program's own "INTR_" events).
std::map<std::string, Names> served() {
    std::map<std::string, Names> names;
    for (const CommandTable::Row& row : CommandTable::rows()) {
        if (row.binding != CommandTable::Binding::Request) continue;
        for (const std::string& type : row.types) {
            const std::string keyword = WebRequestNaming::commandKeyword(type);
            if (!keyword.empty()) names["browser-commands.md"].insert(keyword);
            else if (type.rfind("INTR_", 0) != 0) names["client-messages.md"].insert(type);
        }
    }
    return names;
}

std::string missingFrom(const Names& wanted, const Names& present) {
    std::string text;
    for (const std::string& name : wanted)
        if (!present.count(name)) text += " " + name;
    return text;
}

TEST(Docs, ListTheCommandsTheProgramServes) {
    for (const auto& [page, table] : served()) {
        const Names docs = documented(page);
        EXPECT_FALSE(table.empty()) << page;
        EXPECT_EQ(missingFrom(table, docs), "") << "served but not in docs/" << page;
        EXPECT_EQ(missingFrom(docs, table), "") << "in docs/" << page << " but not served";
    }
}

}  // namespace
