// One product of a map-status answer (reached as Drovane::Responses::MapStatus::ProductInfo):
// identity, texts, state words, counts and sizes. Plain value.
#pragma once
#include "Drovane/Api.h"
#include <cstdint>
#include <string>
#include <vector>

#include "Drovane/Property.h"

namespace Drovane {

// Holds the state of one product as independent fields, with no logic tying them together: setting
// a status changes no count, and no total is derived from the others. The type and status words
// are plain strings, and the constants give callers shared spellings to set and compare.
class DROVANE_API MapStatusProductInfo {
public:
    // These strings are only declared here and are built at run time, so the initializer of a
    // static object in another source file must not rely on them being ready.
    static const std::string TYPE_CHART;            // "chart"
    static const std::string TYPE_BACKGROUND_FULL;  // "background_full"
    static const std::string TYPE_BACKGROUND_LITE;  // "background_lite"
    static const std::string TYPE_UPDATER;          // "updater"
    static const std::string TYPE_APP_UPDATER;      // "app_updater"
    static const std::string STATUS_READY;          // "ready"
    static const std::string STATUS_DISABLED;       // "disabled"

    // Texts start empty, flags false and numbers 0, so an unset field reads the same as one set to
    // that value. Sizes are 64-bit and can pass 4 GiB; TransferRate and Eta are 32-bit, where
    // 4294967296 would be stored as 0.
    DROVANE_VALUE(std::string, Code, code)
    DROVANE_VALUE(std::string, Name, name)
    DROVANE_VALUE(std::string, Description, description)
    DROVANE_VALUE(std::string, Path, path)
    DROVANE_VALUE(std::string, ValidityStatus, validityStatus)
    DROVANE_VALUE(std::string, SyncStatus, syncStatus)
    DROVANE_VALUE(std::string, Status, status)
    DROVANE_VALUE(std::string, Type, type)
    DROVANE_VALUE(std::string, Delivery, delivery)
    DROVANE_FLAG(UpgradeAvailable, upgradeAvailable)
    DROVANE_NUMBER(std::uint64_t, VectorFiles, vectorFiles)
    DROVANE_NUMBER(std::uint64_t, RasterFiles, rasterFiles)
    DROVANE_NUMBER(std::uint64_t, AcFiles, acFiles)
    DROVANE_NUMBER(std::uint64_t, DownloadedFiles, downloadedFiles)
    DROVANE_NUMBER(std::uint64_t, FilesToAdd, filesToAdd)
    DROVANE_NUMBER(std::uint64_t, FilesToUpdate, filesToUpdate)
    DROVANE_NUMBER(std::uint64_t, TotalFiles, totalFiles)
    DROVANE_NUMBER(std::uint64_t, UpgradeBytesSize, upgradeBytesSize)
    DROVANE_NUMBER(std::uint64_t, DownloadBytesSize, downloadBytesSize)
    DROVANE_NUMBER(std::uint64_t, ProductBytesSize, productBytesSize)
    DROVANE_NUMBER(std::uint64_t, Progress, progress)
    DROVANE_NUMBER(std::uint32_t, TransferRate, transferRate)
    DROVANE_NUMBER(std::uint32_t, Eta, eta)
};

using MapStatusProductList = std::vector<MapStatusProductInfo>;

}  // namespace Drovane
