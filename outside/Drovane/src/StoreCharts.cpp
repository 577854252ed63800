// The simulated store's chart work: downloads into the staging folder (paced when the
// catalogue says so, paused and resumed), installs that move the staged files into place
// after the release, removals, and the clean-up of expired charts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>

#include "Drovane/ReleaseTimeout.h"
#include "Drovane/Requests.h"
#include "Drovane/Responses.h"
#include "Pexo/Logger.h"
#include "Store.h"
#include "StoreSupport.h"

namespace Drovane {

namespace {
using Json = nlohmann::ordered_json;
using namespace StoreSupport;
namespace fs = std::filesystem;

const char* const TAG = "Drovane::Store";
// Upper limit of one piece; a pause or an interrupt is looked for after each piece.
constexpr std::size_t CHUNK = 64 * 1024;
const Error PAUSED("interrupted_download", "The download has been paused.");

// The catalogue's pace for a product: its "copyRate", else the catalogue's (bytes a second).
std::uint64_t copyRate(const Json& catalogue, const Json& product) {
    // The product is asked first. An explicit 0 there ends the search, so one product can be
    // unpaced in a paced catalogue; a negative, fractional or non-numeric rate is passed over.
    for (const Json* object : {&product, &catalogue}) {
        auto rate = object->find("copyRate");
        if (rate != object->end() && rate->is_number_unsigned()) return rate->get<std::uint64_t>();
    }
    return 0;
}

// A missing file, a folder or an error counts as 0 bytes, which makes a file not yet staged start
// from its beginning.
std::uint64_t sizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
    return error ? 0 : size;
}

// The product's files as safe relative paths (empty list entries for unsafe ones).
std::vector<fs::path> productFiles(const Json& product) {
    std::vector<fs::path> files;
    auto list = product.find("files");
    if (list == product.end() || !list->is_array()) return files;
    // A bad entry stays in the list as an empty path, so that runInstall() reports it instead of
    // passing over it; runRemoval() skips it.
    for (const Json& file : *list) files.push_back(file.is_string() ? safeRelative(file.get<std::string>()) : fs::path());
    return files;
}
}  // namespace

fs::path Store::stagingFolder(const std::string& chartFolder, const std::string& code) {
    // Staging lies inside the chart folder so that an install can move files by renaming them.
    return fs::path(chartFolder) / ".download" / safeRelative(code);
}

bool Store::keepCopying(const std::string& code, unsigned long waitMs) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // Both flags are read under stateMutex_. The entry for code exists as long as its download
    // runs, so the lookup does not add one.
    auto stop = [&] { return interrupted_ || downloads_[code].pauseAsked; };
    // Sleeps for the pacing time but ends early on a pause or an interrupt; with waitMs 0 it only
    // looks at the flags.
    stateChanged_.wait_for(lock, std::chrono::milliseconds(waitMs), stop);
    return !stop();
}

// Answers the scheduling, then queues the download on the chart's lane. A paused download
// of the product goes on from where it stopped; one that is running just goes on.
void Store::scheduleDownload(const Request& request) {
    const auto& schedule = as<Requests::ScheduleDownload>(request);
    const ProductIdentifier& id = schedule.getProductIdentifier();
    auto scheduled = answer<Responses::ScheduleDownload>(request);
    scheduled->setProductIdentifier(id);
    const Json* product = findProduct(id.getProductCode());
    if (!product) scheduled->setError(Error("product_not_found", "Unknown product"));
    // Goes out before any answer of the download itself. An unknown product gets this one answer,
    // with its error, and nothing is queued.
    post_(scheduled.release());
    if (!product) return;

    DownloadJob job;
    job.id = request.getID();
    job.product = id;
    job.programType = schedule.getProgramType();
    job.transport = text(*product, "type") == "transport_card";
    job.chartFolder = chartFolder();
    job.bytesPerSecond = copyRate(catalogue_, *product);
    job.post = post_;
    // Ends a download that never reaches its lane, with the same response kind runDownload() would
    // use. It reads job by reference, as filled in so far.
    auto finish = [&](const Error& error) {
        if (job.transport) post_(new Responses::TransportCard(job.id, id, error));
        else post_(new Responses::Download(job.id, id, job.programType, newEvent(), error));
    };
    if (job.chartFolder.empty()) return finish(Error("directory_not_found", "No chart folder"));
    auto files = product->find("files");
    if (files != product->end() && files->is_array()) {
        for (const Json& file : *files) {
            const fs::path relative = file.is_string() ? safeRelative(file.get<std::string>()) : fs::path();
            const fs::path source = fs::path(catalogueFolder()) / "files" / relative;
            std::error_code error;
            // Every source is checked before anything is queued, so one missing file fails the
            // whole download before a byte is copied.
            if (relative.empty() || !fs::is_regular_file(source, error))
                return finish(Error("file_not_found", "Missing store file " + (file.is_string() ? file.get<std::string>() : file.dump())));
            job.files.emplace_back(source, relative);
        }
    }
    const std::string code = id.getProductCode();
    bool fresh = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        DownloadState& state = downloads_[code];
        // Running also covers a job still waiting on its lane. The new request then gets only its
        // scheduling answer; the job keeps answering under its first request's identifier.
        if (state.running) return;
        // Only a paused download keeps its staged files; anything else starts from an empty
        // staging folder.
        fresh = !state.paused;
        // Marked running before the lane gets the job, so a second request in between does not
        // queue it twice. The stored job is the new one, so a continued download answers under
        // this request's identifier.
        state = DownloadState{job, true, false, false};
    }
    lanes_.run(code, [this, job, fresh] { runDownload(job, fresh); }, request.isHighPriority());
}

// Copies the product's files into its staging folder: DownloadInit with the product size,
// the bytes staged before a pause, one DownloadProgress per file, and Download
// (TransportCard for a transport card) with an event the main program signals.
void Store::runDownload(DownloadJob job, bool fresh) {
    const std::string code = job.product.getProductCode();
    const fs::path staging = stagingFolder(job.chartFolder.string(), code);
    std::error_code ignored;
    // The state is changed before the answer is posted, so a listener that reacts with a resume or
    // a new download finds it up to date.
    auto end = [&](const Error& error, bool paused) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (paused) {
                // The entry stays, with its job, because resume() and scheduleDownload() look for
                // it; any other end erases it.
                DownloadState& state = downloads_[code];
                state.running = false;
                state.pauseAsked = false;
                state.paused = true;
            } else {
                downloads_.erase(code);
            }
        }
        // Staged files outlive a pause, for the resume, and a success, for runInstall(); after a
        // failure they go.
        if (error.getCode() != "success" && !paused) fs::remove_all(staging, ignored);
        if (job.transport) job.post(new Responses::TransportCard(job.id, job.product, error));
        else job.post(new Responses::Download(job.id, job.product, job.programType, newEvent(), error));
    };
    if (fresh) fs::remove_all(staging, ignored);
    // With files of 100 and 50 bytes, of which 100 and 20 are staged, size is 150 and staged 120,
    // so 30 bytes are left to copy.
    std::uint64_t size = 0, staged = 0;
    for (const auto& file : job.files) {
        const std::uint64_t bytes = sizeOf(file.first);
        size += bytes;
        staged += std::min(bytes, sizeOf(staging / file.second));
    }
    job.post(new Responses::DownloadInit(job.id, job.product, size, "downloading"));
    if (staged > 0) job.post(new Responses::DownloadProgress(job.id, job.product, staged, 0, 0, "downloading"));
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t copied = 0;  // in this run
    for (const auto& file : job.files) {
        const fs::path target = staging / file.second;
        const std::uint64_t total = sizeOf(file.first);
        std::uint64_t have = sizeOf(target);
        // A staged file longer than its source cannot be the beginning of it, so it is copied
        // anew.
        if (have > total) {
            fs::remove(target, ignored);
            have = 0;
        }
        std::uint64_t fileBytes = 0;
        // A file staged in full before a pause is not copied again, but still gets its progress
        // response, with 0 bytes.
        if (have < total) {
            fs::create_directories(target.parent_path(), ignored);
            std::ifstream in(file.first, std::ios::binary);
            // Appending and the seek below belong together: with 70000 bytes staged, reading
            // starts at source byte 70000 and writing goes on after the staged part.
            std::ofstream out(target, std::ios::binary | std::ios::app);
            in.seekg(static_cast<std::streamoff>(have));
            std::vector<char> buffer(CHUNK);
            while (have < total) {
                std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, total - have));
                // A paced piece is a twentieth of a second's worth: at 200000 bytes a second,
                // 10000 bytes or 50 ms. The minimum of 1 keeps very slow rates moving, as 10 / 20
                // would give 0.
                if (job.bytesPerSecond > 0)
                    chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(1, job.bytesPerSecond / 20)));
                in.read(buffer.data(), static_cast<std::streamsize>(chunk));
                out.write(buffer.data(), in.gcount());
                // Flushing each piece makes a failed write show at once and keeps the staged size
                // equal to have, which a later resume relies on.
                out.flush();
                // A piece never reaches past the size measured above, so a short read means the
                // source shrank or failed; it ends the download like a failed write.
                if (!in || !out || in.gcount() == 0)
                    return end(Error("no left space", "Cannot write " + target.string()), false);
                have += static_cast<std::uint64_t>(in.gcount());
                fileBytes += static_cast<std::uint64_t>(in.gcount());
                copied += static_cast<std::uint64_t>(in.gcount());
                unsigned long waitMs = 0;
                if (job.bytesPerSecond > 0) {
                    // Measured from the start of the run rather than per piece, so time spent on
                    // the disk counts towards the pace. At 200000 bytes a second, 30000 bytes are
                    // due at 150 ms; if 90 ms have passed, the wait is 60 ms.
                    const auto due = std::chrono::milliseconds(copied * 1000 / job.bytesPerSecond);
                    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started);
                    if (due > spent) waitMs = static_cast<unsigned long>((due - spent).count());
                }
                // This also runs after the last piece: a pause asked for then still ends as
                // paused, and the resume finds the files complete.
                if (!keepCopying(code, waitMs)) {
                    if (interrupted()) return;  // the library stops: nobody gets answers any more
                    return end(PAUSED, true);
                }
            }
        }
        // An installer stays runnable: the staged copy keeps the store file's permissions.
        std::error_code error;
        fs::permissions(target, fs::status(file.first, error).permissions(), error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The average of this run only; bytes staged earlier would inflate it. With size 150000,
        // staged 50000 and 40000 copied in 2 seconds, rate is 20000 and eta is 60000 / 20000 = 3
        // seconds.
        const unsigned long rate = seconds > 0 ? static_cast<unsigned long>(copied / seconds) : 0;
        const unsigned long eta = rate > 0 ? static_cast<unsigned long>((size - staged - copied) / rate) : 0;
        job.post(new Responses::DownloadProgress(job.id, job.product, fileBytes, rate, eta, "downloading"));
    }
    end(Error(), false);
}

// A pause stops the product's running download after its current piece; the staged files
// stay for the resume.
void Store::unscheduleDownload(const Request& request) {
    const ProductIdentifier& id = as<Requests::UnscheduleDownload>(request).getProductIdentifier();
    // Answered before the download's own end, which follows it.
    auto response = answer<Responses::UnscheduleDownload>(request);
    response->setProductIdentifier(id);
    response->setStatus("paused");
    post_(response.release());
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto download = downloads_.find(id.getProductCode());
        // Only a flag is set here; the copy loop acts on it. A job still waiting on its lane sees
        // it after its first piece.
        if (download != downloads_.end() && download->second.running) download->second.pauseAsked = true;
    }
    // Wakes a paced copy sleeping in keepCopying(), so the pause need not wait out its time.
    stateChanged_.notify_all();
}

// Every paused download goes on from where it stopped.
void Store::resume(const Request& request) {
    defaultAnswer(request);
    // Jobs are gathered under the lock and queued after it, so the lanes are not called with
    // stateMutex_ held.
    std::vector<DownloadJob> jobs;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& entry : downloads_) {
            DownloadState& state = entry.second;
            if (!state.paused || state.running) continue;
            state.paused = false;
            // Set under the same lock as the test above, so a second resume or a new schedule does
            // not queue the download again.
            state.running = true;
            jobs.push_back(state.job);
        }
    }
    for (const DownloadJob& job : jobs)
        lanes_.run(job.product.getProductCode(), [this, job] { runDownload(job, false); });
}

template <class RequestT, class ResponseT>
void Store::queueChartWork(const Request& request, ChartWork work) {
    const ProductIdentifier& id = as<RequestT>(request).getProductIdentifier();
    const Json* product = findProduct(id.getProductCode());
    if (!product) {
        auto done = answer<ResponseT>(request);
        done->setProductIdentifier(id);
        done->setError(Error("product_not_found", "Unknown product"));
        post_(done.release());
        return;
    }
    // The lane gets copies of the catalogue entry, identifier, folder and post, because it runs
    // later on another thread, while catalogue_ and post_ belong to the worker. The chart folder
    // is thus the one in force at queueing time.
    lanes_.run(id.getProductCode(),
               [this, work, rid = request.getID(), id, entry = *product, folder = chartFolder(), post = post_] {
                   (this->*work)(rid, id, entry, folder, post);
               },
               request.isHighPriority());
}

void Store::install(const Request& request) {
    queueChartWork<Requests::Install, Responses::Install>(request, &Store::runInstall);
}

// InstallInit with a release event (the main program lets clients release a chart that is
// installed over), then, once released, the staged files replace the installed ones and
// Install answers. A chart that is still downloading or paused is not installed.
void Store::runInstall(Kavel::EventIdentifier rid, ProductIdentifier id, Json entry, std::string folder, Post post) {
    const std::string code = id.getProductCode();
    std::unique_ptr<Responses::Install> done(new Responses::Install(rid));
    done->setProductIdentifier(id);
    done->setProductType(text(entry, "type"));
    done->setPath(text(entry, "path"));
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A failed download has no entry any more, so it passes this test and shows up below as
        // missing files, unless the chart is already in place.
        auto download = downloads_.find(code);
        if (download != downloads_.end() && (download->second.running || download->second.paused))
            done->setError(Error("bad_status", "The download of the chart is not complete"));
        first = installed_.count(code) == 0;
    }
    if (done->getResult().getError().getCode() != "success") return post(done.release());
    Gondal::Win32Event* release = newEvent();
    post(new Responses::InstallInit(rid, id, first, done->getProductType(), done->getPath(), release));
    // Without a listener nobody could signal the event, so the install goes on at once instead of
    // running into the time-out.
    if (isBound_(Responses::InstallInit::getTag()) && !waitFor(*release, releaseTimeoutMs())) {
        // waitFor() gives false for a time-out and for an interrupt; only the time-out is
        // answered.
        if (interrupted()) return;
        done->setError(Error("release_timeout", "The chart was not released"));
        return post(done.release());
    }
    // programCard() puts its outcome into done, which is answered as it stands; staging and
    // installed_ are not touched on this path.
    if (id.getDelivery() == "card_program") {
        programCard(id, entry, *done);
        return post(done.release());
    }
    const fs::path staging = stagingFolder(folder, code);
    for (const fs::path& relative : productFiles(entry)) {
        std::error_code error;
        const fs::path staged = staging / relative, target = fs::path(folder) / relative;
        // A staged file replaces the installed one; a file that is not staged passes if it is
        // already in place. With a staged and b only installed, a is replaced and b stays.
        if (!relative.empty() && fs::is_regular_file(staged, error)) {
            // A failure here needs no test of its own: the rename then fails too and sets error
            // again.
            fs::create_directories(target.parent_path(), error);
            fs::rename(staged, target, error);
            if (error) {
                done->setError(Error("no left space", "Cannot install " + relative.string() + ": " + error.message()));
                break;
            }
        } else if (relative.empty() || !fs::is_regular_file(target, error)) {
            done->setError(Error("file_not_found", "Not downloaded: " + relative.string()));
            break;
        }
    }
    std::error_code ignored;
    // Staging goes whatever the outcome, so after a failed install the files not yet in place must
    // be downloaded again.
    fs::remove_all(staging, ignored);
    if (done->getResult().getError().getCode() == "success") {
        std::lock_guard<std::mutex> lock(stateMutex_);
        installed_.insert(code);
    }
    post(done.release());
}

void Store::removeChart(const Request& request) {
    queueChartWork<Requests::RemoveChart, Responses::RemoveChart>(request, &Store::runRemoval);
}

// RemoveInitChart with a release event; once the clients have let the chart go, its files
// (installed and staged) are deleted and RemoveChart answers.
void Store::runRemoval(Kavel::EventIdentifier rid, ProductIdentifier id, Json entry, std::string folder, Post post) {
    std::unique_ptr<Responses::RemoveChart> done(new Responses::RemoveChart(rid));
    done->setProductIdentifier(id);
    done->setPath(text(entry, "path"));
    done->setProductType(text(entry, "type"));
    Gondal::Win32Event* release = newEvent();
    post(new Responses::RemoveInitChart(rid, id, done->getPath(), done->getProductType(), release));
    // Waits like runInstall(). On a time-out nothing has been deleted and the chart still counts
    // as installed.
    if (isBound_(Responses::RemoveInitChart::getTag()) && !waitFor(*release, releaseTimeoutMs())) {
        if (interrupted()) return;
        done->setError(Error("release_timeout", "The chart was not released"));
        return post(done.release());
    }
    std::error_code ignored;
    // With no folder set, the relative paths would be resolved against the program's current
    // folder and delete files there.
    if (!folder.empty()) {
        // Errors are ignored, so a file already gone does not fail the removal. Only the listed
        // files go; their folders stay.
        for (const fs::path& relative : productFiles(entry))
            if (!relative.empty()) fs::remove(fs::path(folder) / relative, ignored);
        fs::remove_all(stagingFolder(folder, id.getProductCode()), ignored);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        installed_.erase(id.getProductCode());
        auto download = downloads_.find(id.getProductCode());
        // A paused download is forgotten because its staged files are gone, so the next one starts
        // fresh. A running entry belongs to a job still on its way and must stay.
        if (download != downloads_.end() && !download->second.running) downloads_.erase(download);
    }
    post(done.release());
}

// Old charts are those the catalogue marks "expired": each is removed like a chart the
// user removes, and the answer follows the last removal.
void Store::deleteOldCharts(const Request& request) {
    // The pointers lead into catalogue_ and are used only within this call; each lane gets its own
    // copy of the entry.
    std::vector<const Json*> expired;
    auto products = catalogue_.find("products");
    if (products != catalogue_.end() && products->is_array())
        for (const Json& product : *products)
            if (product.is_object() && text(product, "status") == "expired") expired.push_back(&product);
    // With no removal there would be no last one to send the answer.
    if (expired.empty()) return defaultAnswer(request);
    // Shared by all the removals, which may run on different lanes at once. The atomic countdown
    // lets exactly one of them reach 0: for three charts 2, 1, 0.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(expired.size());
    const Kavel::EventIdentifier rid = request.getID();
    for (const Json* product : expired) {
        const ProductIdentifier id(text(*product, "code"), text(*product, "delivery"), "");
        lanes_.run(id.getProductCode(), [this, rid, id, entry = *product, folder = chartFolder(), post = post_,
                                         remaining] {
            // Each chart also posts its own RemoveInitChart and, unless interrupted, RemoveChart
            // under the same identifier. A removal that timed out returns too, so it counts and
            // does not hold back the final answer.
            runRemoval(rid, id, entry, folder, post);
            if (--*remaining == 0 && !interrupted()) post(new Responses::DeleteOldCharts(rid));
        });
    }
    Pexo::Logger::instance().log(3, TAG, "Removing " + std::to_string(expired.size()) + " expired charts");
}

}  // namespace Drovane
