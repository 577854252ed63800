// The self-update through the running program: an installed update of the program shuts
// the program down and runs the downloaded installer with its fixed arguments, never
// through a shell; an installer from anywhere else is refused and the program keeps
// running. The last test ends the program, so this is a process of its own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Drovane/Drovane.h"
#include "Drovane/Responses.h"
#include "ResponseListeners/InstallerThread.h"
#include "core/ApplicationContext.h"
#include "StoreFixture.h"

namespace StoreTest {
namespace {

using ResponseListeners::InstallerThread;

void postInstall(const std::string& path, const Drovane::Error& error = Drovane::Error()) {
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->postResponse(
        new Drovane::Responses::Install(Kavel::EventIdentifier(),
                                        Drovane::ProductIdentifier("UPD", "download", ""),
                                        "updater", path, error));
}

// A script that writes its arguments, one a line, to out.
std::string writeInstaller(const std::string& path, const std::string& out) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << out << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(InstallerPath, OnlyADownloadedFileInsideTheDownloadFolder) {
    ServerTest::TempDir dir;
    const std::string downloads = dir.path() + "/CHARTS";
    writeInstaller(downloads + "/U/setup.sh", "/dev/null");
    writeInstaller(dir.path() + "/outside.sh", "/dev/null");
    std::filesystem::create_symlink(dir.path() + "/outside.sh", downloads + "/U/link.sh");
    std::filesystem::create_directories(downloads + "/U/folder");
    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {downloads + "/U/setup.sh", true},
        {downloads + "/U/../U/setup.sh", true},
        {downloads + "/../outside.sh", false},
        {dir.path() + "/outside.sh", false},
        {downloads + "/U/link.sh", false},  // a link leading out
        {downloads + "/U/folder", false},
        {downloads + "/U/missing.sh", false},
        {"U/setup.sh", false},  // relative: nothing says to what
        {downloads + "/U/a\"b.sh", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(InstallerThread::isDownloadedInstaller(c.path, downloads, reason), c.accepted)
            << c.path << ": " << reason;
    }
    std::string reason;
    EXPECT_FALSE(InstallerThread::isDownloadedInstaller(downloads + "/U/setup.sh", "", reason));
    EXPECT_EQ(InstallerThread::makeCommandLine("C:\\Temp\\setup.exe"),
              "@ \"C:\\Temp\\setup.exe\" /SP /VERYSILENT /NORESTART");
}

TEST(SelfUpdate, RefusedInstallersLeaveTheProgramRunning) {
    const std::string folder = RunningProgram::instance().folder();
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    ServerTest::LogCapture log(1);
    const std::string ran = folder + "/refused.out";
    // Outside the download folder, and a failed installation of a good one.
    postInstall(writeInstaller(folder + "/elsewhere/setup.sh", ran));
    postInstall(writeInstaller(RunningProgram::instance().downloadFolder() + "/UPD/setup.sh", ran),
                Drovane::Error("md5_failure", ""));
    ASSERT_EQ(client.waitFor("progress", 2).size(), 2u);
    EXPECT_TRUE(ServerTest::waitFor([&] { return log.contains("Self-update refused for UPD"); }));
    // Answers are handled in order: once a later one has reached the client, both installs
    // have been handled, and an installer they launched has ended after joinLaunched.
    ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->postResponse(
        new Drovane::Responses::DownloadInit(Kavel::EventIdentifier(),
                                             Drovane::ProductIdentifier("MARK", "download", ""),
                                             0, "downloading"));
    EXPECT_TRUE(ServerTest::waitFor([&] {
        for (const Json& notice : client.messages("progress"))
            if (notice.value("code", "") == "MARK") return true;
        return false;
    }));
    InstallerThread::joinLaunched();
    EXPECT_FALSE(log.contains("Installing new Stavolo"));
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(client.messages("infomessage").empty() ||
                client.messages("infomessage").back()["notifycode"] != "autoupdating");
    EXPECT_NE(command("/dvcmd/kordooperationprogress?operationCode=ping").find("\r\n\r\n"),
              std::string::npos);
}

// The whole chain: the browser downloads the update, the program installs it, and the
// installed update shuts the program down and runs its downloaded installer.
TEST(SelfUpdate, DownloadedUpdateShutsDownAndRunsItsInstaller) {
    const std::string installer = RunningProgram::instance().downloadFolder() + "/U1/setup.sh";
    AppClient client;
    ASSERT_TRUE(client.waitGreeted());
    ServerTest::LogCapture log(1);
    EXPECT_EQ(commandBody("/dvcmd/download?prod=U1&delivery=download"), "{\"product\":\"U1\"}");
    EXPECT_TRUE(ServerTest::waitFor([&] {
        for (const Json& info : client.messages("infomessage"))
            if (info["notifycode"] == "autoupdating") return true;
        return false;
    }));
    ASSERT_TRUE(ServerTest::waitFor([&] {
        std::ifstream in(installer + ".out");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all == "/SP\n/VERYSILENT\n/NORESTART\n";
    }, 30000));
    InstallerThread::joinLaunched();
    EXPECT_TRUE(log.contains("Execute COMMAND : @ \"" + installer + "\" /SP /VERYSILENT /NORESTART"));
    // The servers and the core library were stopped before the installer ran.
    EXPECT_EQ(command("/dvcmd/kordooperationprogress?operationCode=ping"), "");
    EXPECT_TRUE(ApplicationContext::getInstance().getDrovaneRoot().getDrovane()->isShutDown());
}

}  // namespace
}  // namespace StoreTest
