/*
 * TestUninstallHost overrides the removal worker's steps on top of StandInHost<UninstallMachine>.
 * Each override calls its set member in place of the real step or, when the member is empty, calls
 * UninstallMachine's step with every argument. The scripts get no SetupContext, and removeUserData
 * is not given the `keep` list.
 */
#pragma once
// The uninstaller's host for tests: the real one with the removal worker's
// steps scriptable (SetupTestHosts.h).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "SetupTestHosts.h"
#include "setup/uninstall/UninstallHost.h"

// The removal worker's steps; every empty member keeps the real step.
struct UninstallSteps {
    std::function<void()> killGui;
    std::function<void()> deleteShortcuts;
    std::function<int()> removeRecorderFiles;
    std::function<void()> deleteRegistry;
    std::function<void(const std::string& folder, bool fromRegistry)> deleteFolderTree;
    std::function<bool()> removeUserData;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<void()> removeProductState{};
};

class TestUninstallHost : public StandInHost<UninstallMachine> {
public:
    UninstallSteps steps;

    void KillGuiProcessTree(const SetupContext& ctx) override {
        steps.killGui ? steps.killGui() : UninstallMachine::KillGuiProcessTree(ctx);
    }
    void DeleteShortcuts(const SetupContext& ctx) override {
        steps.deleteShortcuts ? steps.deleteShortcuts() : UninstallMachine::DeleteShortcuts(ctx);
    }
    int RemoveRecorderFiles() override {
        return steps.removeRecorderFiles ? steps.removeRecorderFiles() : UninstallMachine::RemoveRecorderFiles();
    }
    void DeleteProductRegistry() override {
        steps.deleteRegistry ? steps.deleteRegistry() : UninstallMachine::DeleteProductRegistry();
    }
    void DeleteFolderTree(SetupContext& ctx, const std::string& folder, bool fromRegistry) override {
        steps.deleteFolderTree ? steps.deleteFolderTree(folder, fromRegistry)
                               : UninstallMachine::DeleteFolderTree(ctx, folder, fromRegistry);
    }
    bool RemoveUserDataFolders(const std::vector<std::string>& keep) override {
        return steps.removeUserData ? steps.removeUserData() : UninstallMachine::RemoveUserDataFolders(keep);
    }
    void RemoveProductState(const SetupContext& ctx) override {
        steps.removeProductState ? steps.removeProductState() : UninstallMachine::RemoveProductState(ctx);
    }
    // Pause has two layers. steps.pause runs if set; otherwise StandInHost's Pause runs, which
    // uses processes.serviceWait if that is set and only then falls back to UninstallMachine's own
    // Pause. A test that sets both sees the worker's pauses only through steps.pause.
    void Pause(std::chrono::milliseconds duration) override {
        if (steps.pause) steps.pause(duration);
        else StandInHost<UninstallMachine>::Pause(duration);
    }
};

