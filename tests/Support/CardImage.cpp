/*
 * Makes card images and mounts them by running the system's own tools as child processes. The
 * constructor creates and formats the image, then hands over to mount(), which takes one of three
 * routes by the kind's name. driver_ and loop_ remember what a route leaves running or attached,
 * and unmount() uses them to take it down again. When a step fails, the cause is left as text in
 * reason_.
 */
#include "CardImage.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace TestSupport {

const std::vector<CardKind> CARD_KINDS = {
    {"ext4", false, false, true}, {"fat32", true, true, false}, {"exfat", true, false, false}};

namespace {

bool isFuse(const CardKind& kind) { return std::string(kind.name) != "ext4"; }

// Waits up to limit for the child to end; false when it still runs.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // waitpid() gives 0 while the child runs. An error other than EINTR, such as ECHILD for a
        // child already collected, counts as ended, since nothing is left to wait for.
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        // Tested after waitpid(), so a limit of 0 looks at the child exactly once and does not
        // sleep.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool CardImage::run(const std::vector<std::string>& args, std::string* out, pid_t* background) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn; posix_spawnp() takes char* but does
    // not change the strings.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 puts on descriptor
    // 1 lacks the flag and stays open.
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our write end must be closed before reading: read() reports the end of the output only when
    // no write end is left open.
    if (out) {
        ::close(pipeFds[1]);
        char buffer[256];
        ssize_t n = 0;
        while (spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
            if (n > 0) out->append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR) break;
        }
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return false;
    // The caller now owns the child and has to reap it.
    if (background) {
        *background = pid;
        return true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A program ended by a signal counts as failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CardImage::isMountPoint(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, point;
        // The fifth field is the mount point: "61 29 7:0 / /tmp/card rw" gives "/tmp/card". It is
        // compared as text, so folder must be spelled as the kernel lists it: absolute and without
        // a trailing slash.
        if ((fields >> id >> parent >> majorMinor >> root >> point) && point == folder) return true;
    }
    return false;
}

CardImage::CardImage(const CardKind& kind, std::string image, std::string folder,
                     std::uint64_t size, bool shared)
    : kind_(kind), image_(std::move(image)), folder_(std::move(folder)), shared_(shared) {
    if (isFuse(kind_) && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        reason_ = std::string("no /dev/fuse here: ") + kind_.name + " cards are mounted through FUSE";
        return;
    }
    {
        // resize_file() needs an existing file, so an empty one is made first.
        std::ofstream create(image_);
    }
    std::error_code error;
    std::filesystem::resize_file(image_, size, error);
    const std::string name = kind_.name;
    // -F differs between the tools: it makes mkfs.ext4 accept a plain file, and gives mkfs.vfat
    // the FAT width, 32 bits.
    const std::vector<std::string> mkfs =
        name == "ext4"    ? std::vector<std::string>{"mkfs.ext4", "-q", "-F", image_}
        : name == "fat32" ? std::vector<std::string>{"mkfs.vfat", "-F", "32", image_}
                          : std::vector<std::string>{"mkfs.exfat", image_};
    if (error || !run(mkfs)) {
        reason_ = "cannot make an " + name + " image here (" + mkfs[0] + ")";
        return;
    }
    mount();
}

CardImage::~CardImage() { unmount(); }

bool CardImage::mount() {
    // Even if the folder is no longer mounted, a driver or loop device of the earlier mount may
    // remain; it is cleared before driver_ and loop_ are set anew.
    unmount();
    reason_.clear();
    const std::string name = kind_.name;
    bool started = false;
    if (name == "ext4") {
        started = run({"mount", "-o", "loop", image_, folder_});
    } else if (name == "fat32") {
        // In the foreground as a child of ours, so that an unmount can wait for it to end.
        started = run({"fusefat", "-f", "-s", "-o", shared_ ? "rw+,allow_other" : "rw+", image_, folder_},
                      nullptr, &driver_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (started && !isMountPoint(folder_)) {
            // The driver starts in the background, so its mount appears some time later. A driver
            // that has already ended will not mount anything, and the wait stops early.
            if (reap(driver_, std::chrono::milliseconds(0))) {
                driver_ = -1;
                started = false;
            } else if (std::chrono::steady_clock::now() >= until) {
                // driver_ stays set, so the unmount() below still ends the process.
                started = false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    } else {
        std::string device;
        if (run({"losetup", "-f", "--show", image_}, &device)) {
            // losetup prints the name with a line end: "/dev/loop7\n" becomes "/dev/loop7". It is
            // stored before mounting, so a failed mount still gets its device detached.
            loop_ = device.substr(0, device.find('\n'));
            started = shared_ ? run({"mount.exfat-fuse", "-o", "allow_other", loop_, folder_})
                              : run({"mount.exfat-fuse", loop_, folder_});
        }
    }
    if (started && isMountPoint(folder_)) return true;
    reason_ = "cannot mount an " + name + " image here (needs root, loop devices" +
              (isFuse(kind_) ? ", /dev/fuse and the FUSE driver)" : " and the kernel's file system)");
    // Takes down whatever was half set up; reason_ keeps its text.
    unmount();
    return false;
}

bool CardImage::pull() {
    if (driver_ <= 0) return false;
    ::kill(driver_, SIGKILL);
    reap(driver_, std::chrono::seconds(30));
    // The dead mount stays on the folder until unmount(), which then has no driver to wait for.
    driver_ = -1;
    return true;
}

void CardImage::unmount() {
    if (isMountPoint(folder_) && ::umount2(folder_.c_str(), 0) != 0) {
        // Something of a failed test still holds a file open on it: the card goes anyway.
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
    if (driver_ > 0) {
        // Once unmounted, the driver writes out what it holds and ends by itself. Killing it is
        // the last resort, after 30 seconds.
        if (!reap(driver_, std::chrono::seconds(30))) {
            ::kill(driver_, SIGKILL);
            reap(driver_, std::chrono::seconds(30));
        }
        driver_ = -1;
    }
    // Detached last, because the mounted file system reads the image through this device.
    if (!loop_.empty()) {
        run({"losetup", "-d", loop_});
        loop_.clear();
    }
}

}  // namespace TestSupport
