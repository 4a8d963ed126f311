#include "setup/uninstall/UninstallApp.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallPages.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "setup/uninstall/UninstallTexts.h"
#include "setup/uninstall/UninstallWorker.h"

namespace fs = std::filesystem;

int DetectOsClass(int versionCode) {
    switch (versionCode) {
    case 5: return 2;
    case 7: return 4;
    case 8: return 6;
    case 9: return 8;
    default: return 0;
    }
}

// ---- the application ----

CUninstallApp::CUninstallApp(UninstallFlowPages& pages, UninstallProgram& program)
    : pages_(pages), program_(program) {}

bool CUninstallApp::InitInstance(const std::vector<std::string>& commandLine) {
    // Before anything that asks which program runs (the version code).
    Context().Choices.Program = SetupProgram::Uninstall;
    m_exitCode = 0;
    m_relocatedRun = commandLine.size() > 1;
    Host().NoteWorkFolders(program_.WorkFolders());

    // In place of an administrator manifest: start again through pkexec.
    m_osClass = DetectOsClass(Host().OsVersionCode(Context()));
    if (!Host().IsRoot() && m_osClass >= 4) {
        m_exitCode = Host().RelaunchElevated();
        return false;
    }

    if (!Host().ReadInstallLocation(m_installDir)) {
        std::fprintf(stderr, "Uninst: Quon is not installed (no install location)\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }

    if (auto text = Host().ReadLanguageIni()) {
        m_langId = LanguageIdFromIniText(*text);
    } else {
        m_langId = LanguageIdForLocale(Host().UserLocale());
    }
    Host().SetUiLanguage(m_langId);

    if (!Host().CheckSingleInstance()) {
        std::fprintf(stderr, "Uninst: %s\n", kUninstallRunningMessage);
        pages_.MessageBox(kUninstallRunningMessage);
        m_exitCode = kSetupExitFailed;
        return false;
    }

    if (commandLine.size() <= 1) {
        // The removal's outcome is the copy's.
        m_exitCode = Host().Relocate() ? Host().WaitForRelocatedCopy() : kSetupExitFailed;
        return false;
    }
    RunRemoval();
    return false;
}

// The running desktop program, the service and the agent, asking first
// when the desktop program runs; false when the user cancelled.
bool CUninstallApp::StopRunningProduct(int dpi, bool& stopped) {
    if (!Host().IsGuiNotRunning(Context())) {
        const int answer = pages_.Message(kMessageOkCancel, IDS_APP_RUNNING, dpi);
        if (answer == IDCANCEL) {
            std::fprintf(stderr, "Uninst: cancelled on the question to close the running Quon, nothing was removed\n");
            m_exitCode = kSetupExitCancelled;
            return false;
        }
        if (answer != IDOK) return true;
    }
    Host().StopAllProcesses(Context());
    stopped = true;
    return true;
}

void CUninstallApp::RunRemoval() {
    if (!Host().CanShowPages()) {
        std::fprintf(stderr, "Uninst: no display to show the removal pages on\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    Host().InitSystemFolders(Context());
    if (!Host().IsProductInstalled(Context())) {
        pages_.Message(kMessageOk, IDS_DAMAGED, 96);
        std::fprintf(stderr, "Uninst: Quon is not installed or its entry is damaged\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    const int dpi = Host().DesktopDpi();
    // The programs stopped below are those of this folder.
    Context().Folders.InstallFolder = m_installDir;

    // Before the user has confirmed anything.
    bool stopped = false;
    if (!StopRunningProduct(dpi, stopped)) return;

    std::string folder;
    if (!Host().ReadInstallLocation(folder)) {
        std::fprintf(stderr, "Uninst: the install location cannot be read\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    Host().StopServerFromPidFile(folder);

    if (const int answer = pages_.Enquire(dpi); answer != IDOK) {
        // Kept installed: it must not be left without its service.
        if (stopped) Host().RestoreService(Context(), folder);
        if (answer == kArdPageNotShown) {
            std::fprintf(stderr, "Uninst: the confirmation page could not be shown (no display), nothing was removed\n");
            m_exitCode = kSetupExitFailed;
        } else {
            std::fprintf(stderr, "Uninst: cancelled on the confirmation page, nothing was removed\n");
            m_exitCode = kSetupExitCancelled;
        }
        return;
    }
    const bool removed = pages_.Progress(dpi);
    m_removalRan = true;
    m_exitCode = removed ? kSetupExitSuccess : kSetupExitFailed;
    if (m_exitCode != kSetupExitSuccess)
        std::fprintf(stderr, "Uninst: the removal is incomplete, \"%s\" or the product's entry is still there\n",
                     m_installDir.c_str());
}

void CUninstallApp::ExitInstance() {
    Host().ReleaseSingleInstance();
    // The relocated copy's folder goes at the end of the copy's run, and
    // after a removal the setup programs' working folder when it is empty.
    if (m_relocatedRun)
        // False also for a program that is no copy in that folder: nothing to remove.
        if (auto self = OwnProgramFile()) (void)RemoveRelocatedCopy(*self);
    if (m_removalRan) Host().RemoveStateFolders();
    Host().RemoveWorkFolders(program_.WorkFolders());
}

// ---- the real pages ----

int RealUninstallPages::Message(int type, int stringId, int dpi) {
    CMsgDlg page(run_.Context().Choices.IsSilent);
    page.m_dpi = dpi;
    page.m_type = type;
    page.m_message = UninstallAppStrings().Load(stringId);
    return page.DoModal();
}

void RealUninstallPages::MessageBox(const std::string& text) {
    CMsgDlg page(run_.Context().Choices.IsSilent);
    page.m_type = kMessageOk;
    page.m_message = text;
    page.DoModal();
}

int RealUninstallPages::Enquire(int dpi) {
    CUninstallEnquireDlg page(run_.Context());
    page.m_pageDpi = dpi;
    return page.DoModal();
}

bool RealUninstallPages::Progress(int dpi) {
    CUninstallProgressDlg page(run_);
    page.m_pageDpi = dpi;
    page.DoModal();
    run_.Wait();
    return run_.LastRemovalSucceeded();
}

const StringTable& UninstallAppStrings() {
    static const StringTable table = [] {
        StringTable texts = UninstallStrings();
        texts.Add({
        {IDS_DAMAGED, 9, "Quon is damaged. Please reinstall."},
        {IDS_DAMAGED, 7, "Quon ist beschädigt. Bitte erneut installieren."},
        {IDS_DAMAGED, 10, "Quon está dañado. Por favor reinstalar."},
        {IDS_DAMAGED, 12, "Quon est endommagé. Veuillez réinstaller."},
        {IDS_DAMAGED, 16, "Quon è danneggiato. Per favore, reinstalla."},
        {IDS_DAMAGED, 17, "Quon が破損しています。再インストールしてください。"},
        {IDS_DAMAGED, 22, "O Quon está danificado. Reinstale-o."},
        {IDS_DAMAGED, 25, "Quon повреждён. Переустановите его."},
        {IDS_DAMAGED, 30, "Quon เสียหาย กรุณาทำการติดตั้งใหม่"},
        {IDS_DAMAGED, 31, "Quon zarar görmüş. Lütfen yeniden yükleyin."},
        {IDS_DAMAGED, 42, "Quon bị hỏng. Vui lòng cài đặt lại."},
        {IDS_DAMAGED, 1, "Quon تالف. يرجى إعادة التثبيت."},
        {IDS_DAMAGED, 1042, "Quon가 손상되었습니다. 다시 설치하십시오."},
        {IDS_DAMAGED, 1046, "O Quon está danificado. Por favor reinstale."},
        {IDS_DAMAGED, 2058, "Quon está dañado. Vuelva a instalarlo."},
        {IDS_DAMAGED, 3076, "Quon已損毀，請重新安裝。"},
        {IDS_APP_RUNNING, 9,
         "Quon is running. Are you sure you want to close the program and continue the uninstallation?"},
        {IDS_APP_RUNNING, 7,
         "Quon läuft. Möchten Sie das Programm wirklich schließen und die Installation fortsetzen?"},
        {IDS_APP_RUNNING, 10, "Quon se está ejecutando. ¿Cerrar el programa y continuar con la instalación?"},
        {IDS_APP_RUNNING, 12,
         "Quon est en cours d'exécution. Voulez-vous vraiment fermer le programme et continuer l'installation ?"},
        {IDS_APP_RUNNING, 16,
         "Quon è in esecuzione. Sei sicuro di voler chiudere il programma e continuare l'installazione?"},
        {IDS_APP_RUNNING, 17, "Quon が実行中です。プログラムを終了してアンインストールを続行してもよろしいですか？"},
        {IDS_APP_RUNNING, 22,
         "O Quon está em execução. Tem a certeza de que pretende fechar o programa e continuar a desinstalação?"},
        {IDS_APP_RUNNING, 25, "Запущен Quon. Вы уверены, что хотите закрыть программу и продолжить установку?"},
        {IDS_APP_RUNNING, 30, "Quon กำลังทำงาน คุณแน่ใจหรือไม่ที่จะปิดโปรแกรมและทำการติดตั้งต่อ ?"},
        {IDS_APP_RUNNING, 31,
         "Quon çalışıyor. Programı kapatıp kuruluma devam etmek istediğinizden emin misiniz?"},
        {IDS_APP_RUNNING, 42,
         "Quon đang chạy. Bạn có chắc chắn muốn đóng chương trình và tiếp tục gỡ cài đặt không?"},
        {IDS_APP_RUNNING, 1, "Quon قيد التشغيل. هل أنت متأكد أنك تريد إغلاق البرنامج ومتابعة إلغاء التثبيت؟"},
        {IDS_APP_RUNNING, 1042, "Quon가 실행 중입니다. 프로그램을 닫고 설치를 계속 하시겠습니까?"},
        {IDS_APP_RUNNING, 1046,
         "O Quon está em execução. Tem certeza de que deseja fechar o programa e continuar a instalação?"},
        {IDS_APP_RUNNING, 2058,
         "Quon se está ejecutando. ¿Está seguro de que desea cerrar el programa y continuar con la desinstalación?"},
        {IDS_APP_RUNNING, 3076, "Quon 正在執行中，您確定要關閉程式並繼續安裝嗎？"},
        });
        return texts;
    }();
    return table;
}
