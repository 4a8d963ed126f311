#pragma once
// The installer's resources turned into files: its two private temporary
// folders, the release of the pages and archives into the release folder,
// and the unpacking of the archives through the extraction library, which is
// itself one of the released resources ("7zDec.dll", loaded by full path).
//
// Nothing is released, loaded or unpacked in a folder another user could have
// made: both temporary folders are new private folders (mkdtemp, 0700), on a
// file system that lets the released library load.
//
// Threads: CreateTempFolders and ReleaseResources run on the user-interface
// thread, ExtractPayload on the install worker; they share nothing but the
// run's folder names, set before the worker starts.
//
// The installer's own resources are the context's Resources, which the
// program sets from its payload bundle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/ResourceModule.h"

class InstallStatus;
struct RunFolders;
struct SetupContext;

inline constexpr uint16_t kPrivacyPageId = 135;
inline constexpr uint16_t kLicencePageId = 175;
inline constexpr uint16_t kSetupFilesId = 136;
inline constexpr uint16_t kFontArchiveId = 102;
inline constexpr uint16_t kExtractorId = 134;

inline constexpr const char* kTempReleaseName = "Ardenta_Quon_Desktop_TEMP";
inline constexpr const char* kSnapshotName = "Ardenta_Quon_Desktop_SNAPSHOT";
inline constexpr const char* kExtractorFile = "7zDec.dll";
inline constexpr const char* kSetupFilesArchive = "SetupFiles.7z";
inline constexpr const char* kFontArchive = "Fonts.7z";
inline constexpr const char* kLicenceFile = "softwareLicense.htm";

// Resources to write into one folder, in the order they were added.
class ReleaseResourceList {
public:
    struct Entry {
        std::string targetPath;
        uint16_t id = 0;
        ResourceType type = ResourceType::SetupFiles;
    };

    ReleaseResourceList() = default;
    ReleaseResourceList(std::shared_ptr<const ResourceModule> module, unsigned language)
        : module_(std::move(module)), language_(language) {}

    void SetModule(std::shared_ptr<const ResourceModule> module) { module_ = std::move(module); }
    const std::shared_ptr<const ResourceModule>& Module() const { return module_; }
    void SetLanguage(unsigned language) { language_ = language; }
    void SetTargetFolder(const std::string& folder) { targetFolder_ = folder; ready_ = false; }
    const std::string& TargetFolder() const { return targetFolder_; }
    [[nodiscard]] bool IsReady() const { return ready_; }

    // The target folder is a private folder of this user: an existing one is
    // kept only when it is a real folder owned by this user, a missing one
    // is made (its parent must exist).
    [[nodiscard]] bool PrepareFolder();
    // Appends; false for an empty path.
    [[nodiscard]] bool AddEntry(uint16_t id, ResourceType type, const std::string& targetPath);
    void Clear() { entries_.clear(); }
    const std::vector<Entry>& Entries() const { return entries_; }
    // Writes each entry in order (each file made anew, mode 0600, replacing
    // one there); false for an empty list, for a missing module, and at the
    // first entry whose resource is missing or empty or whose file cannot be
    // written; the entries after it are not written.
    [[nodiscard]] bool ReleaseAll() const;

private:
    std::shared_ptr<const ResourceModule> module_;
    unsigned language_ = 1033;
    std::string targetFolder_;
    bool ready_ = false;
    std::vector<Entry> entries_;
};

// Makes the TempReleaseFolder and SnapshotFolder of `folders` as new private folders in the
// setup programs' working folder (SetupWorkFolder: root's own state folder,
// or a temporary folder that lets programs run), named
// "Ardenta_Quon_Desktop_TEMP" and "Ardenta_Quon_Desktop_SNAPSHOT" with six
// random characters added. A folder that cannot be made leaves its name
// empty; false then.
[[nodiscard]] bool CreateTempFolders(RunFolders& folders);
// The end of a run: deletes both folders (the snapshot only when not
// `keepSnapshot`: after a failed restore it is the one whole copy of the old
// installation) and clears their names.
void DeleteTempFolders(RunFolders& folders, bool keepSnapshot);

// The privacy page's file name for a Windows language id ("EnglishPrivacy.html"
// for every id without its own).
const char* PrivacyFileName(unsigned languageId);

// Writes the privacy page (its version for `languageId`, under its file name),
// the licence page, both archives and the extraction library from
// `resources` into TempReleaseFolder; false at the first that cannot be
// written, or when the program has no resources or no release folder.
[[nodiscard]] bool ReleaseResources(const std::shared_ptr<const ResourceModule>& module, const RunFolders& folders, unsigned languageId);

// Unpacks SetupFiles.7z into TempReleaseFolder through the released
// extraction library, reporting each file with OnPayloadFileExtracted. False
// with the message "Load library error,Setup is not complete!" when the
// library does not load, "GetProcAddress error!" when it lacks ExtractFiles;
// false (without a message) when the archive cannot be unpacked whole.
[[nodiscard]] bool ExtractPayload(SetupContext& ctx);
// The same for Fonts.7z, without a per-file report.
[[nodiscard]] bool ExtractFontArchive(SetupContext& ctx);
// Progress 11 with the file's name as the status.
void OnPayloadFileExtracted(InstallStatus& status, const char* name);

inline constexpr const char* kLoadLibraryError = "Load library error,Setup is not complete!";
inline constexpr const char* kGetProcAddressError = "GetProcAddress error!";

// Shows one of the two messages above through the host's MessageBox (the
// installer's: a page with an OK button, shown also in a silent run).
void ShowSetupMessageBox(const SetupContext& ctx, const std::string& text);
