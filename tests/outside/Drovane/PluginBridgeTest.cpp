// Card requests through a plug-in loaded with dlopen: the answers come back through the
// plug-in's manager in order, with the request's identifier; a missing plug-in or one
// without the export gives an error answer, not a crash.
#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "TestSupport.h"

namespace {

using DrovaneTest::Recorder;
using DrovaneTest::ScopedEnv;
namespace Requests = Drovane::Requests;
namespace Responses = Drovane::Responses;

// Boils a response down to one line of text, so that the tests can compare whole answers as
// strings. The operation code comes first, then the numbers of an Init or Progress answer: "op1
// total 30 copying" or "op1 bytes 10 a.crt".
std::string operationOf(const Drovane::Response& response) {
    // Casting the address gives null for a response of another family, where casting the reference
    // would throw.
    auto* card = dynamic_cast<const Drovane::KordoResponse*>(&response);
    if (!card) return "not a card response";
    std::string detail = card->getOperationCode();
    if (auto* init = dynamic_cast<const Responses::WriteCardInit*>(&response))
        detail += " total " + std::to_string(init->getTotalBytes()) + " " + init->getStatus();
    if (auto* progress = dynamic_cast<const Responses::WriteCardProgress*>(&response))
        detail += " bytes " + std::to_string(progress->getBytes()) + " " + progress->getCurrentItem();
    return detail;
}

// One recorder listens to all these tags, so answers of different kinds land in a single sequence
// and their order can be checked. ReadFilesFromCard is not in the list; a test that needs it binds
// it itself.
void bindCardAnswers(Drovane::Drovane& hub, Recorder& recorder) {
    for (const std::string& tag :
         {Responses::WriteCardInit::getTag(), Responses::WriteCardProgress::getTag(),
          Responses::WriteCard::getTag(), Responses::EnumerateDevices::getTag(),
          Responses::CardInfo::getTag(), Responses::CancelOperation::getTag()})
        hub.addListener(tag, &recorder);
}

// Two writes are submitted back to back, and each must produce its full run of Init, Progress and
// final answer. The runs must not mix: the four answers of the first come before any of the
// second.
TEST(DrovanePluginBridge, WriteAnswersComeBackInOrderThroughThePlugin) {
    ScopedEnv plugin("DROVANE_PLUGIN_PATH", DROVANE_TEST_PLUGIN);
    Drovane::Drovane hub;
    Recorder recorder("CardRecorder", operationOf);
    bindCardAnswers(hub, recorder);

    const Kavel::EventIdentifier browser;  // the waiting browser request's identifier
    Requests::WriteCard good(browser);
    good.setOperationCode("op1");
    good.getFiles2Write().setDevice("/media/card");
    good.getFiles2Write().addFile("P1/a.crt", "a.crt");
    // Gets an identifier of its own, which the last check in the loop uses to tell the two runs
    // apart.
    Requests::WriteCard bad;
    bad.setOperationCode("op2");
    bad.getFiles2Write().addFile("fail", "b.crt");
    // A WriteCard has its device in the file list, and getDeviceName() reports it from there.
    EXPECT_EQ("/media/card", good.getDeviceName());
    hub.submit(good);
    hub.submit(bad);

    // Four answers for each of two requests. The test must wait because answers arrive on their
    // own time, not within submit().
    ASSERT_TRUE(recorder.waitFor(8));
    const auto got = recorder.received();
    // Progress counts bytes up to now, not per file: 10, then 30, which equals the announced
    // total. The item b.crt shows up for op1 although its list has only a.crt, so the test
    // plug-in's steps do not follow the list. A failing write still reports its steps as
    // successes; just the final answer carries the error.
    const struct {
        const char* tag;
        const char* detail;
        const char* error;
    } expected[] = {
        {"WriteCardInit", "op1 total 30 copying", "success"},
        {"WriteCardProgress", "op1 bytes 10 a.crt", "success"},
        {"WriteCardProgress", "op1 bytes 30 b.crt", "success"},
        {"WriteCard", "op1", "success"},
        {"WriteCardInit", "op2 total 30 copying", "success"},
        {"WriteCardProgress", "op2 bytes 10 a.crt", "success"},
        {"WriteCardProgress", "op2 bytes 30 b.crt", "success"},
        {"WriteCard", "op2", "file_write_error"},
    };
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(expected[i].tag, got[i].tag) << i;
        EXPECT_EQ(expected[i].detail, got[i].detail) << i;
        EXPECT_EQ(expected[i].error, got[i].errorCode) << i;
        EXPECT_EQ(i < 4 ? browser.getValue() : bad.getID().getValue(), got[i].id) << i;
    }
    // Called while the recorder still exists. It was declared after the hub, so it is destroyed
    // first, and nothing may be delivered to it after that.
    hub.shutdown();
}

TEST(DrovanePluginBridge, ImmediateAnswersAndFailuresOfThePluginAreAnswered) {
    ScopedEnv plugin("DROVANE_PLUGIN_PATH", DROVANE_TEST_PLUGIN);
    Drovane::Drovane hub;
    // Written by the recorder's callback and read only after waitFor() has returned. It starts at
    // 0, so the later check for 1 also proves that the cast in the callback matched.
    std::size_t devices = 0;
    Recorder recorder("CardRecorder", [&devices](const Drovane::Response& r) {
        if (auto* list = dynamic_cast<const Responses::EnumerateDevices*>(&r)) devices = list->getDevices().size();
        return operationOf(r);
    });
    bindCardAnswers(hub, recorder);

    Requests::EnumerateDevices enumerate;
    enumerate.setOperationCode("e1");
    Requests::CardInfo info;  // its provider failed in create
    info.setOperationCode("c1");
    Requests::ReadFilesFromCard read;  // its listener throws
    read.setOperationCode("r1");
    // bindCardAnswers() leaves this tag out, and without the binding the third answer would not be
    // recorded.
    hub.addListener(Responses::ReadFilesFromCard::getTag(), &recorder);
    hub.submit(enumerate);
    hub.submit(info);
    hub.submit(read);
    ASSERT_TRUE(recorder.waitFor(3));
    const auto got = recorder.received();
    // The answers are read by index, so the two failures after this one must keep their place in
    // the order as well.
    EXPECT_EQ("EnumerateDevices", got[0].tag);
    EXPECT_EQ("e1", got[0].detail);
    EXPECT_EQ("success", got[0].errorCode);
    EXPECT_EQ(1u, devices);
    EXPECT_EQ("CardInfo", got[1].tag);
    EXPECT_EQ("c1", got[1].detail);
    // The failed request is answered under its own tag, operation code and identifier, so whoever
    // waits for it is released like after a success.
    EXPECT_EQ(info.getID().getValue(), got[1].id);
    EXPECT_EQ("fail", got[1].errorCode);
    EXPECT_EQ("ReadFilesFromCard", got[2].tag);
    EXPECT_EQ("r1", got[2].detail);
    EXPECT_EQ("fail", got[2].errorCode);
    hub.shutdown();
}

// Both cases end the same way for the caller: a library that cannot be loaded, and one that loads
// but lacks the export. The loop gives each its own environment and its own hub, so the second
// case cannot profit from anything the first one left in the hub.
TEST(DrovanePluginBridge, MissingPluginFileOrExportGivesErrorAnswers) {
    for (const std::string& path : {std::string("/nonexistent/KordoPlugin.so"),
                                    std::string(DROVANE_TEST_NO_EXPORT)}) {
        ScopedEnv plugin("DROVANE_PLUGIN_PATH", path);
        Drovane::Drovane hub;
        Recorder recorder("CardRecorder", operationOf);
        bindCardAnswers(hub, recorder);
        Requests::WriteCard write;
        write.setOperationCode("w9");
        hub.submit(write);
        ASSERT_TRUE(recorder.waitFor(1)) << path;
        const auto got = recorder.received();
        // The very first answer is the final WriteCard. No WriteCardInit comes before it, so a
        // listener must cope with an end that had no beginning.
        EXPECT_EQ("WriteCard", got[0].tag);
        EXPECT_EQ("w9", got[0].detail);
        EXPECT_EQ("fail", got[0].errorCode);
        hub.shutdown();
    }
}

}  // namespace
