#pragma once
// The uninstaller's relocation: a run without arguments copies its own
// program file into a private folder where programs may run and starts the
// copy there, so the removal never runs from the install folder it deletes.
// The copy removes that folder when its run ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/InstallFlow.h"

inline constexpr const char* kUninstallCopyName = "Ardenta_HELVO_TORVANE_Uninstall";

// "<setup working folder>/quon-uninstall-<uid>" (SetupWorkFolder: root's own
// state folder, or a temporary folder that lets programs run), made when
// missing; accepted only as a real folder (not a link) owned by this user,
// mode 0700. nullopt when it cannot be had safely.
[[nodiscard]] std::optional<std::filesystem::path> UninstallCopyFolder();
// At the end of the copy's run: when `self` is the relocated copy in that
// folder, the folder goes with it (a running program's file may be deleted).
// True when it was removed.
[[nodiscard]] bool RemoveRelocatedCopy(const std::filesystem::path& self);

// Replaces `copy` with the contents of `self`: an old file or link of that
// name is removed first (a failed removal is ignored), the new one is created
// exclusively without following links (mode 0700). False when the copy could
// not be made whole.
[[nodiscard]] bool CopySelfTo(const std::filesystem::path& self, const std::filesystem::path& copy);

// The folder of `self` without a trailing "/": the copy's only argument.
std::string ProgramFolderArgument(const std::filesystem::path& self);

// This program's own file; nullopt, with a line on standard error, when it
// cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> OwnProgramFile();

// Starts a program with its arguments (argv[1..]); answers whether it started.
using RelocationSpawner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;

// Copies `self` to `<folder>/Ardenta_HELVO_TORVANE_Uninstall` and starts the
// copy with the program folder as its one argument through `spawn`.
// `releaseLock` runs just before the start. False, with a line on
// standard error, when the copy cannot be made or started; `folder` is then
// removed.
[[nodiscard]] bool RelocateUninstaller(const std::filesystem::path& self, const std::filesystem::path& folder,
                         const std::function<void()>& releaseLock, const RelocationSpawner& spawn);
