/*
 * Writes the installer's embedded resources into the private temporary release folder and unpacks
 * its archives with an extraction library that is itself one of the released files.
 * ReleaseResourceList collects (id, type, target path) entries, and ReleaseAll writes them in
 * order. ReleaseResources fills such a list with the privacy page, the licence, the payload
 * archive, the font archive and the extractor. The extractor must therefore be released before
 * ExtractPayload or ExtractFontArchive can load it from TempReleaseFolder.
 */
#include "setup/install/SetupResources.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/KnownFolders.h"
#include "platform/SafeFiles.h"
#include "setup/7zdec/ExtractFiles.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"

namespace {

// The context of the unpacking that runs on this thread: the extraction
// library reports each file through a plain function without a context.
thread_local SetupContext* t_unpacking = nullptr;

bool writeWhole(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was written and
        // retries after a signal interruption.
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new file holding `bytes`, replacing whatever had the name (a link is
// replaced, never followed).
bool writeResourceFile(const std::string& path, const ResourceBytes& bytes) {
    // Unlinking first and then opening with O_EXCL and O_NOFOLLOW means an existing file or
    // symbolic link at the path is removed, never written through. A name that reappears in
    // between makes the open fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeWhole(fd, bytes.data, bytes.size);
    if (::close(fd) != 0) ok = false;
    // A partly written file is removed, so no truncated resource stays behind.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// Loads the released library, finds its export and unpacks `archive` into
// TempReleaseFolder.
bool unpack(SetupContext& ctx, const std::string& archive, ExtractFilesCallback onFile) {
    const std::string folder = ctx.Folders.TempReleaseFolder;
    if (folder.empty()) {
        ShowSetupMessageBox(ctx, kLoadLibraryError);
        return false;
    }
    const std::string library = folder + "/" + kExtractorFile;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace; once the load has
    // succeeded, every path closes the handle again.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ShowSetupMessageBox(ctx, kLoadLibraryError);
        return false;
    }
    auto extract = reinterpret_cast<ExtractFilesFunction>(::dlsym(handle, "ExtractFiles"));
    if (!extract) {
        ShowSetupMessageBox(ctx, kGetProcAddressError);
        ::dlclose(handle);
        return false;
    }
    SetupContext* const outer = t_unpacking;
    t_unpacking = &ctx;
    // The library answers 0 on success; any other value counts as failure.
    int failed = extract((folder + "/" + archive).c_str(), (folder + "/").c_str(), onFile);
    t_unpacking = outer;
    ::dlclose(handle);
    return failed == 0;
}

void payloadCallback(const char* name) {
    // Each extracted payload file sets the status to progress 11, with the file's name as the
    // text.
    if (t_unpacking) OnPayloadFileExtracted(t_unpacking->Signals.Status, name);
}

}  // namespace

bool ReleaseResourceList::PrepareFolder() {
    // ready_ keeps the result, so an empty target folder or a failed folder creation is
    // remembered.
    ready_ = !targetFolder_.empty() && platform::makePrivateFolder(targetFolder_);
    return ready_;
}

bool ReleaseResourceList::AddEntry(uint16_t id, ResourceType type, const std::string& targetPath) {
    if (targetPath.empty()) return false;
    entries_.push_back({targetPath, id, type});
    return true;
}

bool ReleaseResourceList::ReleaseAll() const {
    // An empty list or a missing module fails. Entries are written in order and the first failure
    // stops the rest, leaving files already written in place.
    if (entries_.empty() || !module_) return false;
    for (const Entry& entry : entries_) {
        auto bytes = module_->Find(entry.id, entry.type, language_);
        // A resource of zero bytes counts as missing.
        if (!bytes || bytes->size == 0 || !bytes->data) return false;
        if (!writeResourceFile(entry.targetPath, *bytes)) return false;
    }
    return true;
}

bool CreateTempFolders(RunFolders& folders) {
    const std::string base = SetupWorkFolder();
    std::optional<std::filesystem::path> release, snapshot;
    if (!base.empty()) {
        release = platform::makePrivateTempFolder(base, kTempReleaseName);
        snapshot = platform::makePrivateTempFolder(base, kSnapshotName);
    }
    folders.TempReleaseFolder = release ? release->string() : std::string();
    folders.SnapshotFolder = snapshot ? snapshot->string() : std::string();
    // The result is true only when both folders were made; a folder that was made is still
    // recorded even when the other one failed.
    return release && snapshot;
}

const char* PrivacyFileName(unsigned languageId) {
    static const std::map<unsigned, const char*> names = {
        {1036, "FrenchPrivacy.html"},  {1040, "ItalyPrivacy.html"},      {1041, "JapanPrivacy.html"},
        {1042, "KoreanPrivacy.html"},  {1046, "BrazilPrivacy.html"},     {1049, "RussianPrivacy.html"},
        {1054, "ThaiPrivacy.html"},    {1055, "TurkeyPrivacy.html"},     {1066, "VietnamPrivacy.html"},
        {2058, "LatinPrivacy.html"},   {2070, "PortuguesePrivacy.html"}, {3076, "TraditionalChinesePrivacy.html"},
        {3079, "GermanPrivacy.html"},  {3082, "SpanishPrivacy.html"},    {5121, "ArabPrivacy.html"},
    };
    auto it = names.find(languageId);
    // Any language id not in the table gets the English page.
    return it != names.end() ? it->second : "EnglishPrivacy.html";
}

bool ReleaseResources(const std::shared_ptr<const ResourceModule>& module, const RunFolders& folders, unsigned languageId) {
    const std::string folder = folders.TempReleaseFolder;
    if (!module || folder.empty()) return false;
    ReleaseResourceList list(module, languageId);
    list.SetTargetFolder(folder);
    list.Clear();
    const bool listed =
        list.AddEntry(kPrivacyPageId, ResourceType::Html, folder + "/" + PrivacyFileName(languageId)) &&
        list.AddEntry(kLicencePageId, ResourceType::Html, folder + "/" + kLicenceFile) &&
        list.AddEntry(kSetupFilesId, ResourceType::SetupFiles, folder + "/" + kSetupFilesArchive) &&
        list.AddEntry(kFontArchiveId, ResourceType::SetupFiles, folder + "/" + kFontArchive) &&
        list.AddEntry(kExtractorId, ResourceType::SetupFiles, folder + "/" + kExtractorFile);
    return listed && list.ReleaseAll();
}

void DeleteTempFolders(RunFolders& folders, bool keepSnapshot) {
    // A path is cleared only after its folder was deleted, so after a failed delete the path stays
    // recorded in folders.
    if (!folders.TempReleaseFolder.empty() && DeleteFolderShell(folders.TempReleaseFolder))
        folders.TempReleaseFolder.clear();
    if (!keepSnapshot && !folders.SnapshotFolder.empty() && DeleteFolderShell(folders.SnapshotFolder))
        folders.SnapshotFolder.clear();
}

bool ExtractPayload(SetupContext& ctx) { return unpack(ctx, kSetupFilesArchive, payloadCallback); }

bool ExtractFontArchive(SetupContext& ctx) { return unpack(ctx, kFontArchive, nullptr); }

// A null name becomes an empty text.
void OnPayloadFileExtracted(InstallStatus& status, const char* name) { status.Set(11, name ? name : ""); }

void ShowSetupMessageBox(const SetupContext& ctx, const std::string& text) {
    ctx.Host().MessageBox(ctx, text);
}
