// The generated request and response classes and the value records: tags, copies,
// defaults, and the privacy of the settings' log text.
#include <gtest/gtest.h>

#include "Drovane/CartridgeDetection.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"

namespace {

namespace Requests = Drovane::Requests;
namespace Responses = Drovane::Responses;

// Each tag is passed by name to the response factory. The object that comes back must report that
// tag, keep the identifier it was given, start out as a success, and belong to the card family
// exactly when its tag says so.
TEST(DrovaneMessages, EveryBoundResponseTagCanBeBuilt) {
    // The tags the main program binds, and the rest of the card family.
    const char* tags[] = {
        "ApplySettings", "CreateAccount", "MapStatus", "Resume", "ChartEnableDisable", "UnscheduleDownload",
        "Init", "RegisterApplication", "RegisterDevice", "UnRegisterDevice", "RemoveChart", "RemoveInitChart",
        "Move", "MoveStatus", "SyncSD", "TotalSpaceSD", "ScheduleDownload", "Download", "DownloadInit",
        "DownloadProgress", "Install", "InstallInit", "TransportCard", "SystemStatus", "RestoreSD",
        "DownloadWeatherData", "RestoreApplePurchases", "VoucherOps", "RegisterChart", "DeleteOldCharts",
        "CancelOperation", "EnumerateDevices", "CardInfo", "EraseCard", "EraseCardInit", "EraseCardProgress",
        "CheckAvailableMaps", "ChecksumCard", "ChecksumCardInit", "ChecksumCardProgress", "WriteCard",
        "WriteCardInit", "WriteCardProgress", "ReadFilesFromCard", "VerifyCard", "VerifyCardInit",
        "VerifyCardProgress"};
    // Pins the length of the table, so that a tag dropped by accident fails here instead of
    // quietly going unchecked.
    EXPECT_EQ(47u, sizeof tags / sizeof tags[0]);
    for (const char* tag : tags) {
        // The factory returns a bare pointer that the caller owns, hence the unique_ptr.
        std::unique_ptr<Drovane::Response> response(Responses::create(tag, Kavel::EventIdentifier(3)));
        // The lines below dereference the response, so a null must end the test. The streamed tag
        // tells which entry failed.
        ASSERT_NE(nullptr, response) << tag;
        EXPECT_EQ(tag, response->getType());
        EXPECT_EQ(3u, response->getID().getValue());
        EXPECT_EQ("success", response->getResult().getError().getCode());
        const bool card = dynamic_cast<Drovane::KordoResponse*>(response.get()) != nullptr;
        // Nearly every card answer has "Card" in its tag, such as EraseCardInit or
        // ReadFilesFromCard. TransportCard has it too but is not of the family, while the three
        // tags named in the comparison below belong to it without having the word.
        const bool cardTag = std::string(tag).find("Card") != std::string::npos && std::string(tag) != "TransportCard";
        EXPECT_EQ(cardTag || std::string(tag) == "CancelOperation" || std::string(tag) == "EnumerateDevices" ||
                      std::string(tag) == "CheckAvailableMaps",
                  card)
            << tag;
    }
    // An unknown tag gives a null pointer and no exception, so callers must test the result before
    // use.
    EXPECT_EQ(nullptr, Responses::create("NoSuchTag", Kavel::EventIdentifier(3)));
}

// Copies are made in two ways, by copy constructor and by clone(), and both must carry the
// identifier along with the fields. A copy that took a new identifier could no longer be matched
// to its request.
TEST(DrovaneMessages, ClonesKeepIdentifierAndFields) {
    // Two Error values go in. The earlier one, "ready", is not the outcome of the request; the
    // last one is what getResult() reports, which is why the loop expects "comm_error".
    Responses::SyncSD sync(Kavel::EventIdentifier(11), Drovane::ProductIdentifier("P1", "card_program", "SD1"),
                           "Coast", "Charts of the coast", "3", true, "SD1", Drovane::Error("ready", ""),
                           "https://store", Drovane::Error("comm_error", "no network"));
    const Responses::SyncSD copy(sync);  // the main program copies SyncSD answers
    std::unique_ptr<Responses::SyncSD> clone(sync.clone());
    // One pointer is to a const object and the other is not, so the casts give both the single
    // type that a braced list needs.
    for (const Responses::SyncSD* s : {static_cast<const Responses::SyncSD*>(&copy), static_cast<const Responses::SyncSD*>(clone.get())}) {
        EXPECT_EQ("SyncSD", s->getType());
        EXPECT_EQ(11u, s->getID().getValue());
        EXPECT_EQ("P1", s->getCodeName());
        EXPECT_EQ("card_program", s->getDelivery());
        EXPECT_TRUE(s->isSyncNeeded());
        EXPECT_EQ("https://store", s->getStoreUrl());
        EXPECT_EQ("comm_error", s->getResult().getError().getCode());
    }

    Requests::VerifyCard verify(Kavel::EventIdentifier(12));
    verify.setOperationCode("v1");
    verify.setDevice("/media/sd");
    verify.getFiles2Verify().addFile(128, "P1/a.crt", "a.crt");
    // Held through the base class, as code that does not know the request's kind would hold it.
    // The type, identifier and operation code are read without a cast.
    std::unique_ptr<Drovane::KordoRequest> request(verify.clone());
    EXPECT_EQ("VerifyCard", request->getType());
    EXPECT_EQ(12u, request->getID().getValue());
    EXPECT_EQ("v1", request->getOperationCode());
    // VerifyCard takes its device name from its own setDevice(). The device inside its file list
    // was not set here and plays no part.
    EXPECT_EQ("/media/sd", request->getDeviceName());
    // The list is not reachable through the base class, so the reference is cast down. This holds
    // because the clone of a VerifyCard is again a VerifyCard, as the type check above confirms.
    EXPECT_EQ(128u, static_cast<Requests::VerifyCard&>(*request).getFiles2Verify()[0].getHeaderSize());
}

// A request made without an identifier takes a fresh one that is not zero and differs from the
// previous one. A given identifier is kept as it is, which lets an answer be matched to whoever
// supplied it.
TEST(DrovaneMessages, RequestsTakeANewIdentifierUnlessGivenOne) {
    Requests::Resume first, second;
    EXPECT_NE(0u, first.getID().getValue());
    EXPECT_NE(first.getID(), second.getID());
    Requests::TotalSpaceSD fromBrowser(Kavel::EventIdentifier(99));
    EXPECT_EQ(99u, fromBrowser.getID().getValue());
}

// A default Error means success and not "unset", so a response nobody put an error into reads as
// successful. Any other code, here "busy", makes isSuccess() false even with an empty description.
TEST(DrovaneValueRecords, DefaultErrorIsSuccess) {
    const Drovane::Error error;
    EXPECT_EQ("success", error.getCode());
    EXPECT_EQ("", error.getDescr());
    EXPECT_TRUE(error.isSuccess());
    EXPECT_FALSE(Drovane::Error("busy", "").isSuccess());
}

// Only the text form is cut down. The getters still return the real user name, as the end of the
// test shows, so code that logs settings must go through toString().
TEST(DrovaneValueRecords, SettingsLogTextLeavesOutUserNameAndPassword) {
    Drovane::DrovaneSettings settings;
    // The device name "pc-alice" contains the first part of the user name on purpose. The checks
    // must therefore search for the full address, because the device name is allowed in the text.
    settings.init("alice@example.org", "S3cret!", "dev-1", "windows", "6.1", "desktop", "", "pc-alice",
                  "/data", "/charts/CHARTS", "https://ws", "https://wx", "", true, "2.27.0.26",
                  Drovane::AppInformation("kordo", "pro", 1, 2, 3, 4));
    const std::string text = settings.toString();
    EXPECT_EQ(std::string::npos, text.find("alice@example.org"));
    EXPECT_EQ(std::string::npos, text.find("S3cret!"));
    EXPECT_NE(std::string::npos, text.find("pc-alice"));
    // The application's four version numbers 1, 2, 3 and 4 appear joined with dots.
    EXPECT_NE(std::string::npos, text.find("1.2.3.4"));
    EXPECT_EQ("alice@example.org", settings.getUsername());
    EXPECT_EQ("/charts/CHARTS", settings.getDownloadChartPath());
}

// The result is everything before the last separator, without the separator itself. Backslash and
// slash both count whatever the platform, and a bare file name has no directory, so it gives an
// empty string.
TEST(DrovaneValueRecords, DirectoryFromFile) {
    using Drovane::CartridgeDetection::FileHelper;
    EXPECT_EQ("E:\\CHARTS\\P1", FileHelper::getDirectoryFromFile("E:\\CHARTS\\P1\\a.crt"));
    EXPECT_EQ("/media/sd/P1", FileHelper::getDirectoryFromFile("/media/sd/P1/a.crt"));
    EXPECT_EQ("", FileHelper::getDirectoryFromFile("a.crt"));
}

}  // namespace
