// The request journal: one JSON line per submitted request with its tag, identifier and
// fields, and never a user name, password or token.
#include <initializer_list>
#include <iterator>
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

// Five requests of different kinds go through a hub with the journal switched on, and the file is
// read back only once the hub is gone. Secrets are looked for in the raw text rather than in named
// fields, so a leak through a field nobody thought of fails too. The parsed lines are then checked
// by position, which relies on the journal keeping submit order.
TEST(DrovaneJournal, OneLinePerRequestAndNoSecret) {
    TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    // Set before the hub is built, so the path is in place whenever the hub looks it up.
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
        // The inner block ends the hub's life before the file is read, so no line is still waiting
        // to be written when the checks run.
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
    // One search for the bare word covers the user name in all three requests that carry it:
    // settings, account and signature.
    EXPECT_EQ(std::string::npos, text.find("alice"));
    EXPECT_EQ(std::string::npos, text.find("S3cret"));
    EXPECT_EQ(std::string::npos, text.find("TOKEN-42"));

    std::istringstream lines(text);
    std::string line;
    std::vector<nlohmann::json> objects;
    while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
    // Six requests were submitted and the last came after shutdown, so five lines remain. The
    // assertion stops the test here because the loop below indexes objects[0] to objects[4].
    ASSERT_EQ(5u, objects.size());
    const char* tags[] = {"ApplySettings", "CreateAccount", "UnRegisterDevice", "WriteCard", "Resume"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(tags[i], objects[i]["tag"]);
    // The journal holds the identifier as a plain number, equal to the one the request itself
    // reports, so a line can be matched to its request.
    EXPECT_EQ(settings.getID().getValue(), objects[0]["id"].get<unsigned long>());
    // A masked field stays in the line with a fixed text instead of being dropped, so a reader
    // still sees that the field exists.
    EXPECT_EQ("***", objects[0]["settings"]["password"]);
    EXPECT_EQ("***", objects[0]["settings"]["deviceId"]);  // may be the application key
    EXPECT_EQ("***", objects[2]["token"]);
    EXPECT_EQ("op1", objects[3]["operationCode"]);
    EXPECT_EQ(true, objects[3]["highPriority"]);
    // The key is absent from this line, not false, so a reader of the journal must test for it
    // before using it.
    EXPECT_FALSE(objects[4].contains("highPriority"));
    EXPECT_EQ("a.crt", objects[3]["files2Write"]["files"][0]["destinationPath"]);
}

// The card requests' file lists keep their journal form: the list's own fields in order,
// then its files.
TEST(DrovaneJournal, CardFileListsKeepTheirForm) {
    TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    ScopedEnv journal("DROVANE_JOURNAL", path);

    Requests::WriteCard write;
    // These are references into the requests. Filling them changes what is submitted later,
    // whereas a copy would leave the request's own list empty.
    Drovane::Files2Write& toWrite = write.getFiles2Write();
    toWrite.setCartridgeCode("EN-C1");
    toWrite.setDevice("/media/sd");
    toWrite.setSlot("sd");
    toWrite.setVersion("7");
    toWrite.setPaths({"Charts", "Old"});
    toWrite.setNeedsEject(true);
    toWrite.addFile("P1/a.crt", "a.crt");
    // The second overload takes a ready File. Both calls must give the same object form, as the
    // two entries in the expected text show.
    toWrite.addFile(Drovane::Files2Write::File("P1/b.crt", "b.crt"));
    Requests::VerifyCard verify;
    Drovane::Files2Verify& toVerify = verify.getFiles2Verify();
    toVerify.setCartridgeCode("EN-C1");
    toVerify.setVersion("7");
    toVerify.setDevice("d");
    toVerify.setSlot("s");
    toVerify.addFile(1024, "a.crt", "x/a.crt");
    Requests::ChecksumCard checksum;
    checksum.getFiles2Checksum().setDevice("d");
    // 4294967295 is the largest 32-bit unsigned value. It must come out as that number and not as
    // -1, which a signed conversion would give.
    checksum.getFiles2Checksum().addFile("a.crt", 4294967295u);
    Requests::EraseCard erase;
    erase.getFiles2Erase().setSlot("fp");
    erase.getFiles2Erase().addFile("a.crt");
    erase.getFiles2Erase().addFile("b/c.crt");
    Requests::ReadFilesFromCard read;
    // The offset 3 and length 0 differ so that swapped arguments would show, and the zero must be
    // written rather than left out.
    read.getFiles2Read().addFile("a.crt", 3, 0);
    {
        Drovane::Drovane hub;
        // The five requests have different types, so the list holds base pointers. A list of base
        // objects would slice off the file lists.
        for (const Drovane::Request* request :
             std::initializer_list<const Drovane::Request*>{&write, &verify, &checksum, &erase,
                                                            &read}) {
            hub.submit(*request);
        }
        hub.shutdown();
    }

    // Adjacent raw strings join into one, so an entry ends only at a comma outside the quotes. In
    // the VerifyCard entry the request's own cartridgeCode and device are empty although the list
    // inside has "EN-C1" and "d": the two sets of fields are separate.
    const char* const expected[] = {
        R"({"tag":"WriteCard","operationCode":"","files2Write":{"cartridgeCode":"EN-C1",)"
        R"("device":"/media/sd","slot":"sd","version":"7","paths":["Charts","Old"],)"
        R"("needsEject":true,"files":[{"sourcePath":"P1/a.crt","destinationPath":"a.crt"},)"
        R"({"sourcePath":"P1/b.crt","destinationPath":"b.crt"}]}})",
        R"({"tag":"VerifyCard","operationCode":"","cartridgeCode":"","device":"","slot":"",)"
        R"("paths":[],"needsEject":false,"files2Verify":{"cartridgeCode":"EN-C1",)"
        R"("version":"7","device":"d","slot":"s","paths":[],"files":[{"headerSize":1024,)"
        R"("sourcePath":"a.crt","destinationPath":"x/a.crt"}]}})",
        R"({"tag":"ChecksumCard","operationCode":"","files2Checksum":{"device":"d","slot":"",)"
        R"("files":[{"path":"a.crt","headerSize":4294967295}]}})",
        R"({"tag":"EraseCard","operationCode":"","files2Erase":{"device":"","slot":"fp",)"
        R"("files":["a.crt","b/c.crt"]}})",
        R"({"tag":"ReadFilesFromCard","operationCode":"","files2Read":{"device":"","slot":"",)"
        R"("files":[{"path":"a.crt","offset":3,"length":0}]}})",
    };
    std::istringstream lines(DrovaneTest::readFile(path));
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        // ordered_json keeps the keys as they stand in the file. The plain json type sorts them,
        // and the dump could then no longer prove the field order.
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
        // The identifier is handed out when the request is made, so no fixed text could contain
        // it. The other keys keep their order after the erase.
        object.erase("id");
        // Checked before the index is used, so a surplus line ends the test instead of reading
        // past the array.
        ASSERT_LT(count, std::size(expected));
        EXPECT_EQ(expected[count], object.dump());
        ++count;
    }
    // Catches the opposite case: with too few lines the loop simply ends early and every
    // comparison in it passes.
    EXPECT_EQ(std::size(expected), count);
}

}  // namespace
