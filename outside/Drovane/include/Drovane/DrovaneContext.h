// The core library's shared state that the plug-in reads: the settings last applied, the
// dictionary download folder, the product list and the weather cache record. One
// process-wide instance; take it with acquire() and give it back with release() around
// every use (a re-entrant lock), from any thread.
#pragma once
#include "Drovane/Api.h"
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Drovane/DrovaneSettings.h"
#include "Drovane/Product.h"

namespace Drovane {

class DROVANE_API DrovaneContext {
public:
    // Access role of the product list that the card plug-in reads.
    static const int ROLE_PLUGIN = 3;

    class WeatherDescriptor {
    public:
        const std::string& getPath() const { return path_; }
        void setPath(const std::string& path) { path_ = path; }

    private:
        std::string path_;
    };

    static DrovaneContext& instance();

    void acquire() { mutex_.lock(); }
    void release() { mutex_.unlock(); }

    // acquire() for the life of the object, release() at its end (also on an exception).
    class Access {
    public:
        explicit Access(DrovaneContext& context) : context_(context) { context_.acquire(); }
        ~Access() { context_.release(); }
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

    private:
        DrovaneContext& context_;
    };

    // Read (and written by the core library) while acquired.
    const DrovaneSettings& getSettings() const { return settings_; }
    void setSettings(const DrovaneSettings& settings) { settings_ = settings; }
    const std::string& getDictionaryDownloadPath() const { return dictionaryDownloadPath_; }
    void setDictionaryDownloadPath(const std::string& path) { dictionaryDownloadPath_ = path; }
    // The download folders the card operations search: the chart download folder first.
    std::vector<std::string> getDownloadFolders() const;

    // Number of products, and product index, as seen by role.
    std::size_t products(int role) const;
    Product::Info getProductInfo(int role, std::size_t index) const;
    void setProducts(const std::vector<Product::Info>& products) { products_ = products; }

    const WeatherDescriptor& getWeatherDescriptor() const { return weather_; }
    void setWeatherDescriptor(const WeatherDescriptor& weather) { weather_ = weather; }

private:
    DrovaneContext() = default;

    std::recursive_mutex mutex_;
    DrovaneSettings settings_;
    std::string dictionaryDownloadPath_;
    std::vector<Product::Info> products_;
    WeatherDescriptor weather_;
};

}  // namespace Drovane
