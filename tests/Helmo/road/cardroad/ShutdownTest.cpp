// The program stops while the core library keeps delivering card answers: every answer
// either reaches a live listener or none at all (AddressSanitizer watches for the rest).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "CardRoadFixture.h"
#include "Drovane/Drovane.h"
#include "Drovane/Responses.h"
#include "Drovane/Root.h"

using namespace CardRoad;

// One thread floods the core library with card answers while the main thread stops the program, so
// deliveries run before, during and after the stop. Nothing checks the answers themselves: the
// test passes by reaching its end without a crash or a sanitizer report.
TEST(CardRoadShutdown, CardAnswersDuringTheStopReachNoDeletedListener) {
    // "hold" in the code makes the scripted plug-in send Init and one Progress, then leave the
    // write unfinished.
    ASSERT_FALSE(bodyOf(postCommand("/dvcmd/program", R"({"operationCode":"hold-s1"})")).empty());
    std::atomic<bool> done{false};
    std::atomic<long> posted{0};
    std::thread flood([&] {
        Drovane::Drovane* core = Drovane::Root::getDrovane();
        namespace Rs = Drovane::Responses;
        while (!done) {
            const Kavel::EventIdentifier id;
            core->postResponse(new Rs::WriteCardInit(id, "hold-s1", 1000, "copying"));
            core->postResponse(new Rs::WriteCardProgress(id, "hold-s1", 10, "a.bin", "copying"));
            core->postResponse(new Rs::CardInfo(id, "flood", "", "", "", "", "", {},
                                                Drovane::Error("busy", "busy")));
            core->postResponse(new Rs::CancelOperation(id, "hold-s1"));
            core->postResponse(new Rs::WriteCard(id, "hold-s1", Drovane::Error("write_error", "x")));
            posted += 5;
            std::this_thread::yield();
        }
    });
    ServerTest::waitFor([&] { return posted > 2000; });
    RunningProgram::instance().stopProgram();
    // Read once the stop has returned, so the next wait covers answers posted to a stopped
    // program.
    const long atStop = posted;
    ServerTest::waitFor([&] { return posted > atStop + 2000; });
    done = true;
    // The thread uses done and posted by reference, so it must end before they go out of scope.
    flood.join();
    SUCCEED() << posted << " answers posted";
}

// GoogleTest takes ownership of the environment, which must be registered before the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RunningProgram(SCRIPTED_PLUGIN));
    return RUN_ALL_TESTS();
}
