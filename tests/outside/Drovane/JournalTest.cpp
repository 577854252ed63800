// The request journal: one JSON line per submitted request with its tag, identifier and
// fields, and never a user name, password or token.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "TestSupport.h"

namespace {

using DrovaneTest::ScopedEnv;
using DrovaneTest::TempFolder;
namespace Requests = Drovane::Requests;

TEST(DrovaneJournal, OneLinePerRequestAndNoSecret) {
    TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    ScopedEnv journal("DROVANE_JOURNAL", path);

    Requests::ApplySettings settings;
    settings.getSettings().init("alice@example.org", "S3cret!", "dev-1", "windows", "6.1", "desktop", "",
                                "pc", "/data", "/charts", "", "", "", true, "2.27.0.26",
                                Drovane::AppInformation());
    Requests::CreateAccount account;
    account.setUsername("alice@example.org");
    account.setPassword("S3cret!");
    Requests::UnRegisterDevice unregister;
    unregister.setSignature(Drovane::Signature("alice@example.org", "S3cret!", "TOKEN-42"));
    Requests::WriteCard write;
    write.setHighPriority();
    write.setOperationCode("op1");
    write.getFiles2Write().addFile("P1/a.crt", "a.crt");
    {
        Drovane::Drovane hub;
        hub.submit(settings);
        hub.submit(account);
        hub.submit(unregister);
        hub.submit(write);
        hub.submit(Requests::Resume());
        hub.shutdown();
        hub.submit(Requests::Init());  // ignored after shutdown: no line
    }

    const std::string text = DrovaneTest::readFile(path);
    EXPECT_EQ(std::string::npos, text.find("alice"));
    EXPECT_EQ(std::string::npos, text.find("S3cret"));
    EXPECT_EQ(std::string::npos, text.find("TOKEN-42"));

    std::istringstream lines(text);
    std::string line;
    std::vector<nlohmann::json> objects;
    while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(5u, objects.size());
    const char* tags[] = {"ApplySettings", "CreateAccount", "UnRegisterDevice", "WriteCard", "Resume"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(tags[i], objects[i]["tag"]);
    EXPECT_EQ(settings.getID().getValue(), objects[0]["id"].get<unsigned long>());
    EXPECT_EQ("***", objects[0]["settings"]["password"]);
    EXPECT_EQ("***", objects[0]["settings"]["deviceId"]);  // may be the application key
    EXPECT_EQ("***", objects[2]["token"]);
    EXPECT_EQ("op1", objects[3]["operationCode"]);
    EXPECT_EQ(true, objects[3]["highPriority"]);
    EXPECT_FALSE(objects[4].contains("highPriority"));
    EXPECT_EQ("a.crt", objects[3]["files2Write"]["files"][0]["destinationPath"]);
}

}  // namespace
