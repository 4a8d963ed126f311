#pragma once
// The install page of a fresh installation: the language list, the install
// folder with Browse, the agreement link and Install, which checks the folder
// and records the chosen language for the service in "LanguageSetup.ini".
//
//   CInstallDlg page(app); page.m_pageDpi = dpi;
//   if (page.DoModal() == IDOK) ... the app's InstallFolder is set and checked
//
// A language change stores the new language in the app, asks for a restart
// and closes the page with IDCANCEL after 300 ms.
#include <string>

#include "setup/install/InstallFolderChecks.h"
#include "setup/skin/ArdButton.h"
#include "setup/skin/ArdEdit.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/ArdStatic.h"

class CInstallApp;
class SetupHost;
struct RunMade;
struct SetupContext;

inline constexpr int IDD_INSTALL = 136;

inline constexpr int IDC_INSTALL_TITLE = 1013;
inline constexpr int IDC_INSTALL_NOW = 1002;
inline constexpr int IDC_INSTALL_PICTURE = 1012;
inline constexpr int IDC_LANGUAGE_ARROW = 1018;
inline constexpr int IDC_FOLDER_LABEL = 1005;
inline constexpr int IDC_BROWSE = 1004;
inline constexpr int IDC_FOLDER_EDIT = 1003;
inline constexpr int IDC_AGREEMENT_TEXT = 1006;
inline constexpr int IDC_LICENSE_LINK = 1007;
inline constexpr int IDC_AGREE_BOX = 1020;
inline constexpr int IDC_LANGUAGE_LIST = 1016;
inline constexpr int IDC_LANGUAGE_LABEL = 1017;
inline constexpr int IDC_INSTALL_AUTO_UPDATE = 1027;


inline constexpr int kInstallPageWidth = 579;
inline constexpr int kInstallPageHeight = 370;
inline constexpr int kInstallLanguageCount = 23;

inline constexpr const char* kFolderSelectedIncorrect = "Folder selected incorrect.";

struct InstallLanguage {
    const char* name;
    unsigned id;
};
extern const InstallLanguage kInstallLanguages[kInstallLanguageCount];

// A list index to its language id: 0 and anything outside 1..22 give 1033.
unsigned LanguageIdForIndex(int index);
// A language id to its list index; 0 when the list does not hold it.
int LanguageIndexForId(unsigned id);

struct InstallPageTexts {
    std::string link;     // 1007
    std::string browse;   // 1004
    std::string install;  // 1002
};
// The visible texts by language id; English for any id not listed.
InstallPageTexts InstallPageTextsFor(unsigned id);
// The folder chooser's title by language id.
std::string BrowseTitle(unsigned id);
// The page's messages, in every language it offers.
const StringTable& InstallPageStrings();

// "<picked>/Ardenta/Quon", the picked folder's own trailing "/" dropped.
std::string BrowseResultFolder(std::string picked);

// The folder chooser over `page`, titled in `language`; answers the picked
// folder, empty on Cancel.
std::string ChooseFolderOver(CArdDialogBase& page, unsigned language, const std::string& startFolder);

class CInstallDlg : public CMainDlg {
public:
    explicit CInstallDlg(CInstallApp& app, CArdDialogBase* parent = nullptr);

    CArdStatic m_titleStatic;         // 1013, hidden
    CArdButton m_installButton;       // 1002
    CArdStatic m_pictureStatic2;      // 1012, hidden
    CArdStatic m_arrowStatic;         // 1018
    CArdStatic m_folderLabel;         // 1005, hidden
    CArdButton m_browseButton;        // 1004
    CArdEdit m_folderEdit;            // 1003
    CArdStatic m_agreementText;       // 1006, hidden
    CArdButton m_licenseLink;         // 1007
    CArdIconButton m_agreeBox;        // 1020, hidden
    CArdComboBox m_languageList;      // 1016
    CArdStatic m_languageLabel;       // 1017, hidden
    CArdIconButton m_autoUpdateBox;   // 1027, hidden
    int m_bAutoUpdate = 0;
    int m_bFirstAgree = 1;

    int OnInitDialog() override;
    bool OnCommand(int id) override;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void OnClose() override;

    void SetDefaultInstallDir();
    void OnBnClickedInstall();
    void OnBnClickedBrowse();
    void OnBnClickedLicense();
    void OnBnClickedAgree();
    void OnBnClickedAutoUpdate();
    void OnCbnSelchangeLanguage();
    void SetLanguageTexts();

private:
    // Parts of OnInitDialog, in its order.
    void attachPictures();
    void attachInputs();
    void attachLabels();
    void placeBadge();
    void attachCheckBoxes();
    void connectWindow();

    // Stand for the edit and the list until they take their places.
    CControl folderPlace_;
    CControl listPlace_;
    CInstallApp& app_;
    bool closing_ = false;
};
