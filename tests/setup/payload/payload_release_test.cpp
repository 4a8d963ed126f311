// Releasing the installer's resources into its private temporary folder and
// unpacking archives through the released extraction library.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <vector>

#include "PayloadFixture.h"
#include "platform/Process.h"
#include "setup/common/SetupFolders.h"
#include "test_support/WaitUntil.h"
#include "../InstallTestHost.h"

using namespace payload_test;

namespace {

// Names of the folder's direct entries only, kept as a set so the order the directory yields them
// in does not matter; fs::directory_iterator throws if the folder is missing, and that fails the
// test.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Gives the private root an in-memory module that holds exactly the five resources a release asks
// for, plus an Arabic-language variant of the privacy page.
class PayloadRelease : public PayloadRoot {
protected:
    void SetUp() override {
        PayloadRoot::SetUp();
        module = std::make_shared<MemoryResources>();
        // Find tries "<key>/<language>" before "<key>", so language 5121 gets "privacy ar" and
        // every other language falls back to "privacy en". The other four resources have no
        // language variants.
        module->items = {{"HTML/135", "privacy en"},       {"HTML/135/5121", "privacy ar"},
                         {"HTML/175", "licence"},          {"SETUPFILES/136", "payload"},
                         {"SETUPFILES/102", "fonts"},      {"SETUPFILES/134", "library"}};
        // ctx.Resources and module share one object, so tests can change items or read asked after
        // the context holds it.
        ctx.Resources = module;
    }
    std::shared_ptr<MemoryResources> module;
};

TEST_F(PayloadRelease, WritesTheFiveResourcesInOrderWithThePrivacyPageOfTheLanguage) {
    struct Case {
        unsigned language;
        const char* file;
        const char* text;
    };
    // Each row pairs a language id with the file name PrivacyFileName gives and the text the
    // module answers. 1036 and 3076 have file names of their own but no resource variant, so they
    // get the neutral text. 4242 has neither and falls back to the English name.
    const Case cases[] = {
        {1033, "EnglishPrivacy.html", "privacy en"},
        {5121, "ArabPrivacy.html", "privacy ar"},
        {1036, "FrenchPrivacy.html", "privacy en"},  // no French version: the neutral one
        {3076, "TraditionalChinesePrivacy.html", "privacy en"},
        {4242, "EnglishPrivacy.html", "privacy en"},  // an id without a row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_STREQ(PrivacyFileName(c.language), c.file);
        // The exact set of names checked below holds only if this folder carries no privacy page
        // left by an earlier case.
        const fs::path folder = makeReleaseFolder();
        // Find appends the id on every call, found or not, so the list is cleared to record this
        // release alone.
        module->asked.clear();
        ASSERT_TRUE(ReleaseResources(ctx.Resources, ctx.Folders, c.language));
        // One lookup per resource, in a fixed order: privacy page, licence, payload, font archive,
        // extraction library.
        EXPECT_EQ(module->asked, (std::vector<uint16_t>{135, 175, 136, 102, 134}));
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{c.file, "softwareLicense.htm", "SetupFiles.7z",
                                                           "Fonts.7z", "7zDec.dll"}));
        EXPECT_EQ(readWholeFile(folder / c.file), c.text);
        EXPECT_EQ(readWholeFile(folder / "7zDec.dll"), "library");
    }
}

TEST_F(PayloadRelease, StopsAtTheFirstResourceThatCannotBeWritten) {
    const fs::path folder = makeReleaseFolder();
    // The licence page is missing: the three files after it are not written.
    module->items.erase("HTML/175");
    EXPECT_FALSE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
    // Only two lookups happen. The privacy page was written and the licence lookup failed, so the
    // payload, font and library ids were never asked for.
    EXPECT_EQ(module->asked, (std::vector<uint16_t>{135, 175}));
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"EnglishPrivacy.html"}));

    // An empty resource counts as missing.
    module->items["HTML/175"] = "";
    // An empty string yields ResourceBytes of size zero. The release stops at the licence again,
    // so the payload archive is still absent.
    EXPECT_FALSE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
    EXPECT_FALSE(fs::exists(folder / "SetupFiles.7z"));

    // No resources, no release folder, an empty list.
    ctx.Resources = nullptr;
    EXPECT_FALSE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
    ctx.Resources = module;
    ctx.Folders.TempReleaseFolder.clear();
    EXPECT_FALSE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
    // A list made straight from the module, with no target folder set, also answers false from
    // ReleaseAll.
    EXPECT_FALSE(ReleaseResourceList(module, 1033).ReleaseAll());
}

TEST_F(PayloadRelease, ReplacesAPlantedFileOrLinkWithoutWritingThroughIt) {
    const fs::path folder = makeReleaseFolder();
    writeFile(root / "victim", "keep");
    // A link at the library's name points at a file outside the release folder; the release must
    // replace the link rather than open it and write into its target.
    fs::create_symlink(root / "victim", folder / "7zDec.dll");
    // The older file is longer than the new bytes. Reading back exactly "fonts" shows the file was
    // replaced or cut to length, with no tail of the old content left.
    writeFile(folder / "Fonts.7z", "an older archive, longer than the new one");
    ASSERT_TRUE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
    EXPECT_EQ(readWholeFile(root / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "7zDec.dll"));
    EXPECT_EQ(readWholeFile(folder / "7zDec.dll"), "library");
    EXPECT_EQ(readWholeFile(folder / "Fonts.7z"), "fonts");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "7zDec.dll").c_str(), &st), 0);
    // Masked with 07777 so that setuid, setgid and sticky bits count too: released files are
    // readable and writable by their owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PayloadRelease, TemporaryFoldersAreNewPrivateFoldersNeverAPlantedOne) {
    // As root: below root's own state folder, never the shared temporary one.
    const fs::path work = ::geteuid() == 0 ? root / "var" / "lib" / "quon" / "setup" : root / "tmp";
    // The work folder depends on the effective user: the state folder below the test root for
    // root, the fixture's tmp otherwise.
    EXPECT_EQ(SetupWorkFolder(), work.string());
    // Names planted where a fixed name would be used.
    fs::create_directories(root / "elsewhere");
    // The fixed names are taken in advance: a link to "elsewhere" at the release name and a real
    // folder at the snapshot name. The later check that elsewhere stays empty shows nothing was
    // written through the link.
    fs::create_symlink(root / "elsewhere", work / "Ardenta_Quon_Desktop_TEMP");
    fs::create_directories(work / "Ardenta_Quon_Desktop_SNAPSHOT");

    ASSERT_TRUE(CreateTempFolders(ctx.Folders));
    std::set<std::string> made;
    // The two folders made, plus the work folder itself, are each checked. Each must be a real
    // directory (lstat, so a link fails) owned by the effective user.
    for (const std::string& folder : {ctx.Folders.TempReleaseFolder, ctx.Folders.SnapshotFolder, work.string()}) {
        SCOPED_TRACE(folder);
        made.insert(folder);
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The non-root work folder is the fixture's tmp, made with the default mode. Its mode is
        // therefore checked only when it is root's state folder, which the fixture does not make.
        if (folder != work.string() || ::geteuid() == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (folder != work.string()) {
            // Both new folders sit directly in the work folder.
            EXPECT_EQ(fs::path(folder).parent_path(), work);
        }
    }
    const std::string release = fs::path(ctx.Folders.TempReleaseFolder).filename();
    const std::string snapshot = fs::path(ctx.Folders.SnapshotFolder).filename();
    // Both names start with the fixed prefix, and the release name is longer than it, so the
    // entries planted at the bare names are not the ones used.
    EXPECT_EQ(release.rfind("Ardenta_Quon_Desktop_TEMP", 0), 0u);
    EXPECT_EQ(snapshot.rfind("Ardenta_Quon_Desktop_SNAPSHOT", 0), 0u);
    EXPECT_GT(release.size(), std::string("Ardenta_Quon_Desktop_TEMP").size());
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

    // The end of the run takes both away; a kept snapshot stays.
    const std::string first = ctx.Folders.SnapshotFolder;
    // true keeps the snapshot. The release folder goes and its name is cleared, while the snapshot
    // stays until a call with false removes it and clears its name too.
    DeleteTempFolders(ctx.Folders, true);
    EXPECT_FALSE(fs::exists(release));
    EXPECT_TRUE(ctx.Folders.TempReleaseFolder.empty());
    EXPECT_TRUE(fs::is_directory(first));
    DeleteTempFolders(ctx.Folders, false);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(ctx.Folders.SnapshotFolder.empty());

    // A second run gets folders of its own again.
    ASSERT_TRUE(CreateTempFolders(ctx.Folders));
    // made holds the first run's paths; the new release folder is none of them.
    EXPECT_EQ(made.count(ctx.Folders.TempReleaseFolder), 0u);
    DeleteTempFolders(ctx.Folders, false);

    // A release folder that is a link (or someone else's) is not prepared.
    ReleaseResourceList list;
    // Pointed at the planted link, PrepareFolder refuses and the list never becomes ready.
    list.SetTargetFolder((work / "Ardenta_Quon_Desktop_TEMP").string());
    EXPECT_FALSE(list.PrepareFolder());
    EXPECT_FALSE(list.IsReady());
}

TEST_F(PayloadRelease, ATemporaryFolderThatCannotBeMadeLeavesItsNameEmpty) {
    // No state folder (a file holds its place) and no temporary folder.
    writeFile(root / "var" / "lib" / "quon", "not a folder");
    // A file sits where the state folder would go and tmp is gone, so neither candidate exists.
    // SetupWorkFolder therefore answers an empty string whichever user runs the test.
    fs::remove(root / "tmp");
    EXPECT_EQ(SetupWorkFolder(), "");
    EXPECT_FALSE(CreateTempFolders(ctx.Folders));
    // A failed creation leaves both names empty rather than half set, and a release with no folder
    // name fails.
    EXPECT_TRUE(ctx.Folders.TempReleaseFolder.empty());
    EXPECT_TRUE(ctx.Folders.SnapshotFolder.empty());
    EXPECT_FALSE(ReleaseResources(ctx.Resources, ctx.Folders, 1033));
}

// ---- unpacking ----

struct Entry {
    // One tree entry as compared: its kind, its permission bits and, for files and links, its
    // content.
    char kind;  // 'f' file, 'd' folder, 'l' link
    unsigned mode;
    std::string content;  // file bytes or link target
};

// Keys are paths relative to the top, in a map, so two trees compare regardless of iteration
// order. lstat records links as links, and the iterator does not descend into linked directories
// by default.
std::map<std::string, Entry> treeOf(const fs::path& top) {
    std::map<std::string, Entry> tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Only the low twelve mode bits count. Links get mode 0 below because their permissions
        // are not compared, and folders keep empty content.
        Entry e{'f', static_cast<unsigned>(st.st_mode & 07777), ""};
        if (S_ISDIR(st.st_mode))
            e.kind = 'd';
        else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.mode = 0;
            e.content = fs::read_symlink(it->path()).string();
        } else
            e.content = readWholeFile(it->path());
        tree[it->path().lexically_relative(top).string()] = e;
    }
    return tree;
}

// EXPECT_EQ on two maps of Entry needs this, because std::map's equality compares the element
// pairs with it.
bool operator==(const Entry& a, const Entry& b) {
    return a.kind == b.kind && a.mode == b.mode && a.content == b.content;
}

// gtest prints mismatches through PrintTo. Content is shown by size only, so a large file does not
// flood the log.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.kind << " " << std::oct << e.mode << " " << e.content.size(); }

// Builds a source tree with what unpacking must keep: executables (copies of /bin/true at 0755),
// an absolute link, nested folders, a 0640 file, an empty file and a non-ASCII name. It then puts
// the built extraction library in the release folder under the name the installer loads.
class PayloadExtract : public PayloadRoot {
protected:
    void SetUp() override {
        PayloadRoot::SetUp();
        source = root / "fixture";
        const fs::path app = source / "SetupFiles" / "App";
        fs::create_directories(app / "wireGuard");
        fs::create_directories(source / "SetupFiles" / "Uninst");
        fs::copy_file("/bin/true", app / "Quon");
        fs::copy_file("/bin/true", app / "wireGuard" / "wireguard");
        fs::copy_file("/bin/true", source / "SetupFiles" / "Uninst" / "Uninst");
        for (auto p : {app / "Quon", app / "wireGuard" / "wireguard", source / "SetupFiles" / "Uninst" / "Uninst"})
            fs::permissions(p, fs::perms(0755));
        // The target need not exist. The archive stores the link itself, so unpacking must
        // recreate it as a link.
        fs::create_symlink("/usr/bin/wg", app / "wireGuard" / "wg");
        writeFile(app / "static" / "index.html", "<html></html>");
        writeFile(app / "mainLog.properties", "level=info\n");
        writeFile(app / "empty.txt", "");
        writeFile(app / "license" / "Grüße.txt", "non-ASCII name");
        fs::permissions(app / "mainLog.properties", fs::perms(0640));
        releaseFolder = makeReleaseFolder();
        fs::copy_file(SEVEN_ZDEC_LIBRARY, releaseFolder / "7zDec.dll");
        // Message boxes are collected in messages, so tests can check which ones the step showed
        // and that a success shows none.
        host.messageBox = [this](const std::string& text) { messages.push_back(text); };
    }

    // Packs the fixture as `archive` in the release folder with 7z's `methods`.
    void pack(const std::string& archive, const std::vector<std::string>& methods) {
        // 7z switches: a adds to the archive, -snl stores links as links, -bso0 and -bsp0 silence
        // standard output and progress.
        std::vector<std::string> argv = {SEVEN_ZIP, "a", "-t7z", "-snl", "-bso0", "-bsp0"};
        argv.insert(argv.end(), methods.begin(), methods.end());
        argv.push_back((releaseFolder / archive).string());
        // The tree is added by its relative name from the source folder, so every entry path
        // begins "SetupFiles/", the form the status reports use.
        argv.push_back("SetupFiles");
        platform::SpawnOptions options;
        options.workingDirectory = source.string();
        // The non-ASCII name must pass through 7z under a UTF-8 locale to be stored as the same
        // bytes.
        options.extraEnv = {"LANG=C.UTF-8"};
        auto r = platform::runProcess(argv, std::chrono::seconds(60), options);
        // An ASSERT in a void helper returns only from pack; the caller goes on with whatever
        // archive exists.
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    }

    fs::path source;
    fs::path releaseFolder;
    std::vector<std::string> messages;
};

TEST_F(PayloadExtract, UnpacksLzma2AndBranchFilteredLzmaReportingEachFileOnce) {
    // Unpacking is checked once with a single coder and once with a two-coder chain of a BCJ
    // filter feeding LZMA.
    const std::vector<std::vector<std::string>> methodSets = {{"-m0=LZMA2"}, {"-m0=BCJ", "-m1=LZMA"}};
    const auto expected = treeOf(source / "SetupFiles");
    // Every file and link is expected once, the empty file included. A multiset makes a doubled
    // report show up as a count mismatch.
    std::multiset<std::string> expectedReports;
    for (const auto& [path, e] : expected)
        if (e.kind != 'd') expectedReports.insert("SetupFiles/" + path);

    for (const auto& methods : methodSets) {
        SCOPED_TRACE(methods.back());
        // 7z's a adds to an existing archive, so the previous round's archive and unpacked tree
        // are removed first.
        fs::remove_all(releaseFolder / "SetupFiles");
        fs::remove(releaseFolder / "SetupFiles.7z");
        pack("SetupFiles.7z", methods);
        std::multiset<std::string> reports;
        std::vector<int> progress;
        // Each report is paired with the progress at that moment.
        ctx.Signals.Status.Watch([&](const std::string& text) {
            reports.insert(text);
            progress.push_back(ctx.Signals.Status.Progress());
        });
        ASSERT_TRUE(ExtractPayload(ctx));
        ctx.Signals.Status.Watch({});
        EXPECT_EQ(treeOf(releaseFolder / "SetupFiles"), expected);
        EXPECT_EQ(reports, expectedReports);
        // Per-file reports change only the status text: progress stays at 11 throughout, in both
        // rounds.
        EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int p) { return p == 11; }));
        EXPECT_TRUE(messages.empty());
    }
}

// Two runs unpacking at once, each on a thread of its own (both inside the
// extraction library before either goes on): every file is reported to the
// run that unpacks it, and once.
TEST_F(PayloadExtract, RunsUnpackingAtOnceReportTheirFilesEachToItsOwnStatus) {
    // Both runs unpack the same archive, but from separate folders holding separate copies of the
    // library and archive, so only the reports can mix.
    pack("SetupFiles.7z", {"-m0=LZMA2"});
    SetupContext other(host);
    const fs::path otherFolder = root / "tmp" / "other";
    fs::create_directories(otherFolder);
    for (const char* file : {"7zDec.dll", "SetupFiles.7z"}) fs::copy_file(releaseFolder / file, otherFolder / file);
    other.Folders.TempReleaseFolder = otherFolder.string();
    std::multiset<std::string> expected, ours, theirs;
    for (const auto& [path, e] : treeOf(source / "SetupFiles"))
        if (e.kind != 'd') expected.insert("SetupFiles/" + path);

    // Counts the runs that have made their first report.
    std::atomic<int> inside{0};
    auto watch = [&inside](SetupContext& run, std::multiset<std::string>& reports) {
        // first belongs to each lambda. Each run's first report bumps the count and blocks until
        // the other run has reported too, or 30 s pass, so both are inside the extraction library
        // before either goes on.
        run.Signals.Status.Watch([&inside, &reports, first = true](const std::string& text) mutable {
            reports.insert(text);
            if (!first) return;
            first = false;
            ++inside;
            waitUntil([&inside] { return inside.load() == 2; }, std::chrono::seconds(30));
        });
    };
    watch(ctx, ours);
    watch(other, theirs);
    // The other run goes on its own thread while this thread runs ours, so the two overlap in the
    // waits above.
    auto second = std::async(std::launch::async, [&] { return ExtractPayload(other); });
    EXPECT_TRUE(ExtractPayload(ctx));
    EXPECT_TRUE(second.get());
    ctx.Signals.Status.Watch({});
    other.Signals.Status.Watch({});
    // Both first reports happened, so the runs really did overlap.
    EXPECT_EQ(inside.load(), 2);
    // Each run saw the full list exactly once and nothing from the other run.
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(theirs, expected);
}

TEST_F(PayloadExtract, TheFontArchiveUnpacksWithoutReports) {
    // Fonts.7z here holds the same fixture tree, so its content unpacks as SetupFiles in the
    // release folder.
    pack("Fonts.7z", {"-m0=LZMA2"});
    ctx.Signals.Status.Set(3, "before");
    ASSERT_TRUE(ExtractFontArchive(ctx));
    EXPECT_TRUE(fs::is_regular_file(releaseFolder / "SetupFiles" / "App" / "Quon"));
    // Status and progress still hold what was set before, because the font archive sends no
    // per-file reports.
    EXPECT_EQ(ctx.Signals.Status.Status(), "before");
    EXPECT_EQ(ctx.Signals.Status.Progress(), 3);
}

TEST_F(PayloadExtract, AnArchiveThatCannotBeUnpackedIsAFailure) {
    // A file that is not a 7z archive, and then no archive at all, both fail. Neither raises a
    // message box, unlike a missing library.
    writeFile(releaseFolder / "SetupFiles.7z", "7z? not really");
    EXPECT_FALSE(ExtractPayload(ctx));
    fs::remove(releaseFolder / "SetupFiles.7z");
    EXPECT_FALSE(ExtractPayload(ctx));
    EXPECT_TRUE(messages.empty());
}

TEST_F(PayloadExtract, NeverWritesOutsideTheFolderOrThroughALink) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    // Works like pack but from any folder and with the arguments given whole, so it can build
    // archives pack cannot.
    auto run7z = [&](const fs::path& cwd, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {SEVEN_ZIP, "a", "-t7z", "-snl", "-bso0", "-bsp0"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::SpawnOptions options;
        options.workingDirectory = cwd.string();
        auto r = platform::runProcess(argv, std::chrono::seconds(60), options);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    const std::string archive = (releaseFolder / "SetupFiles.7z").string();
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"absolute path",
         [&] {
             writeFile(outside / "abs.txt", "planted");
             // -spf keeps the full absolute path as the entry name. The source is removed
             // afterwards, so any file found in outside can only come from unpacking.
             run7z(root, {"-spf", archive, (outside / "abs.txt").string()});
             fs::remove(outside / "abs.txt");
         }},
        {"file below a link the archive made",
         [&] {
             // Two adds go into one archive. The first stores SetupFiles/App as a link to outside;
             // the second adds a file below that same path from another tree, so unpacking in
             // order would write evil.txt through the link.
             fs::create_directories(root / "a" / "SetupFiles");
             fs::create_symlink(outside, root / "a" / "SetupFiles" / "App");
             writeFile(root / "b" / "SetupFiles" / "App" / "evil.txt", "planted");
             run7z(root / "a", {archive, "SetupFiles"});
             run7z(root / "b", {archive, "SetupFiles/App/evil.txt"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no archive, since a adds to an existing one, and with no tree left
        // by an earlier case.
        fs::remove(archive);
        fs::remove_all(releaseFolder / "SetupFiles");
        c.make();
        EXPECT_FALSE(ExtractPayload(ctx));
        // A failing run must not leave anything in outside either.
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(PayloadExtract, AMissingLibraryOrExportGivesItsMessage) {
    pack("SetupFiles.7z", {"-m0=LZMA2"});
    // Without the library, both unpacking steps fail with the same message, one each.
    fs::remove(releaseFolder / "7zDec.dll");
    EXPECT_FALSE(ExtractPayload(ctx));
    EXPECT_FALSE(ExtractFontArchive(ctx));
    EXPECT_EQ(messages, (std::vector<std::string>{"Load library error,Setup is not complete!",
                                                  "Load library error,Setup is not complete!"}));

    messages.clear();
    // NO_EXPORT_LIBRARY loads but lacks the export ExtractFiles. That gives a message of its own,
    // and nothing is unpacked.
    fs::copy_file(NO_EXPORT_LIBRARY, releaseFolder / "7zDec.dll");
    EXPECT_FALSE(ExtractPayload(ctx));
    EXPECT_EQ(messages, (std::vector<std::string>{"GetProcAddress error!"}));
    EXPECT_FALSE(fs::exists(releaseFolder / "SetupFiles"));
}

}  // namespace
