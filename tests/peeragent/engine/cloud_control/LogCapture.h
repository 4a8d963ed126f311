#pragma once
// Sends the engine's log lines (modules 0 and 6, every level) into a private
// file for the life of the object, so a test can look at what was logged.
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ardcommon/ArdLog.h"
#include "test_support/TempDir.h"

class LogCapture {
public:
    LogCapture() {
        path_ = (dir_.path() / "engine.log").string();
        ArdWLogInit();
        ArdWLogEnableModule(1, 0);
        ArdWLogEnableModule(1, 6);
        ArdWLogSetLevel(0);
        ArdWLogSetFileMode(path_.c_str(), ARD_WLOG_FILE_TRUNCATE);
        ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    }
    ~LogCapture() { ArdWLogInit(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readWholeFile(path_); }

private:
    TempDir dir_;
    std::string path_;
};
