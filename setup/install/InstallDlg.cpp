/*
 * The install page of a fresh installation, built on GTK, with the language tables it reads. The
 * language list shows kInstallLanguages in array order, so a list index maps straight to a
 * language id, and that id picks the visible texts and the folder chooser's title, with English
 * for any id without a row. OnInitDialog attaches and places the controls in a fixed order,
 * because later steps measure or fill controls that earlier steps attached. Install trims the
 * folder text and passes it to the host's TakeInstallFolder, and the page ends with IDOK only when
 * the host answers 0. A language change writes the app's m_langId, m_bRestart and m_bSkipRelease
 * and closes the page through a delayed timer.
 */
#include "setup/install/InstallDlg.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/InstallApp.h"
#include "setup/install/InstallHost.h"
#include "setup/install/InstallPages.h"
#include "setup/install/InstallTexts.h"
#include "setup/skin/StringTable.h"

namespace fs = std::filesystem;

namespace {

// The page's colours as COLORREF values. kPageBack is also the canvas colour of every button here,
// so the corners outside their rounded frames match the page.
constexpr COLORREF kPageBack = 0x1C1C1C;
constexpr COLORREF kFieldBack = 0x272727;
constexpr COLORREF kFieldText = 0xD4D4D4;
// The close message that WindowProc intercepts. OnCbnSelchangeLanguage also posts it, so a
// language change closes the page by the same delayed path as the window's close.
constexpr unsigned kWmClose = 0x0010;
// Id of the one-shot timer armed by OnClose. WindowProc acts only on this id and passes any other
// timer to the base class.
constexpr int kCloseTimer = 5901;
// The limit for the folder text on Install, counted in UTF-8 characters, not bytes.
constexpr int kMaxFolderChars = 260;

// The style of the Install button. Browse starts from a copy of it and changes only the radius.
ArdButtonStyle installButtonStyle() {
    ArdButtonStyle s;
    s.textDisabled = s.textNormal = s.textPressed = s.textHover = 0xFFFFFF;
    s.backDisabled = 0x344510;
    s.backNormal = 0x5A8600;
    s.backPressed = s.backHover = 0x63A100;
    s.borderColour = 0xEBEBEA;
    s.borderStates = 0;
    s.fontSize = 20;
    s.fontFace = kArdPageFace;
    s.radius = 3;
    s.canvasColour = kPageBack;
    return s;
}

// Every label gets the page face at size 20, and callers change the size afterwards where they
// need another one, as the logo does with 16.
ArdStaticStyle labelStyle(COLORREF text, COLORREF back, int flags) {
    ArdStaticStyle s;
    s.textColour = text;
    s.backColour = back;
    s.fontSize = 20;
    s.fontFace = kArdPageFace;
    s.flags = flags;
    return s;
}

}  // namespace

// List index equals array index, because attachInputs adds the names in this order and both
// lookups below index this array. Reordering rows changes which id each list position gives.
const InstallLanguage kInstallLanguages[kInstallLanguageCount] = {
    {"English", 1033},
    {"Português Brasileiro", 1046},
    {"Français", 1036},
    {"Deutsch", 3079},
    {"Italiano", 1040},
    {"日本語", 1041},
    {"한국어", 1042},
    {"Español (México)", 2058},
    {"Português", 2070},
    {"Русский", 1049},
    {"Español (España)", 3082},
    {"ไทย", 1054},
    {"繁體中文", 3076},
    {"Türkçe", 1055},
    {"Tiếng Việt", 1066},
    {"українська мова", 1058},
    {"magyar", 1038},
    {"Slovenčina", 1051},
    {"Български език", 1026},
    {"Český", 1029},
    {"Polski", 1045},
    {"Srpski jezik", 2074},
    {"limba română", 1048},
};

// Index 0 is the English row, whose id is 1033 anyway. Any negative index or an index of
// kInstallLanguageCount or more also falls back to 1033 instead of reading past the array.
unsigned LanguageIdForIndex(int index) {
    if (index < 1 || index >= kInstallLanguageCount) return 1033;
    return kInstallLanguages[index].id;
}

// Linear scan, first match wins. An id not in the table, such as a langId of 0 before any language
// is chosen, gives index 0, the English row.
int LanguageIndexForId(unsigned id) {
    for (int i = 0; i < kInstallLanguageCount; ++i)
        if (kInstallLanguages[i].id == id) return i;
    return 0;
}

// Rows are searched in order and the first id that matches wins. 1033 has no row, so English comes
// from the fallback below, as does every id the table does not list.
InstallPageTexts InstallPageTextsFor(unsigned id) {
    struct Row {
        unsigned id;
        const char *link, *browse, *install;
    };
    static constexpr Row kRows[] = {
        {1046, "Contrato de Licença do Usuário Ardenta", "Procurar", "Instalar"},
        {1036, "Contrat de licence utilisateur", "Feuilleter", "Installer"},
        {1040, "Contrato de Licença de Utilizador", "Navegar", "Instalar"},
        {2070, "Contrato de Licença de Utilizador", "Navegar", "Instalar"},
        {1041, "ユーザー使用許諾契約", "ブラウズ", "インストール"},
        {1042, "사용자 라이센스 계약", "훑어보다.", "설치"},
        {1049, "Пользовательским соглашением Ardenta", "Обзор", "Установить"},
        {1054, "ข้อตกลงใบอนุญาตผู้ใช้", "เยี่ยมเยียน", "ติดตั้ง"},
        {1055, "Kullanıcı Lisans Sözleşmesi", "Araştır", "Install"},
        {1066, "Thỏa Thuận Giấy Phép Người Dùng", "Trình duyệt", "Tải về"},
        {1058, "Ліцензійна угода користувача", "переглядати", "Встановити"},
        {1038, "Felhasználói licencszerződés", "Tallózás", "Telepítés"},
        {1051, "Licenčná zmluva pre používateľa", "Prehľadávať", "Inštalovať"},
        {1026, "Споразумение за потребителски лиценз", "Прегледайте", "Инсталирайте"},
        {1029, "Licenční smlouva s uživatelem", "Procházet", "Instalovat"},
        {1045, "Umowa licencyjna użytkownika", "Przeglądaj", "Instalacja"},
        {1048, "Acordul de licență pentru utilizator", "Răsfoiește", "Instalează"},
        {2058, "Acuerdo de licencia de usuario", "Navegar", "Install"},
        {3076, "使用者授權協議", "瀏覽", "安裝"},
        {2074, "Ugovor o korisničkoj licenci", "Pregledaj", "Instaliraj"},
        {3079, "Benutzerlizenzvereinbarung", "Durchsuchen", "Installieren"},
        {3082, "Acuerdo de licencia de usuario de Ardenta", "Explorar", "Instalar en pc"},
    };
    for (const Row& r : kRows)
        if (r.id == id) return {r.link, r.browse, r.install};
    return {"Open Source Software Statement", "Browse", "Install Now"};
}

// Same scheme as InstallPageTextsFor: a linear search by id, with the English title for 1033 and
// for any id not listed.
std::string BrowseTitle(unsigned id) {
    struct Row {
        unsigned id;
        const char* title;
    };
    static constexpr Row kRows[] = {
        {1046, "Por favor, selecione o diretório de instalação："},
        {2070, "Por favor, selecione o diretório de instalação："},
        {1036, "Veuillez sélectionner le répertoire d'installation："},
        {3079, "Bitte wählen Sie das Installationsverzeichnis："},
        {1040, "Selezionate la directory di installazione："},
        {1041, "インストールディレクトリを選択してください："},
        {1042, "설치 디렉토리를 선택하십시오："},
        {2058, "Por favor seleccione el directorio de instalación："},
        {1049, "Выберите каталог для установки："},
        {3082, "Por favor seleccionar el directorio de instalación："},
        {1054, "โปรดเลือกไดเรกทอรีสำหรับติดตั้ง："},
        {3076, "請選擇安裝目錄："},
        {1055, "Lütfen kurulum dizinini seçin："},
        {1066, "Vui lòng chọn thư mục cài đặt："},
        {1058, "Будь ласка, виберіть каталог установки："},
        {1038, "Kérjük, válassza ki a telepítési könyvtárat："},
        {1051, "Kérjük, válassza ki a telepítési könyvtárat："},
        {1026, "Изберете инсталационната директория："},
        {1029, "Vyberte instalační adresář："},
        {1045, "Wybierz katalog instalacyjny："},
        {2074, "Izaberite instalacioni direktorijum："},
        {1048, "Selectați directorul de instalare："},
    };
    for (const Row& r : kRows)
        if (r.id == id) return r.title;
    return "Please select the installation directory：";
}

const StringTable& InstallPageStrings() { return InstallMessageStrings(); }

// picked is taken by value, so StripTrailingBackslash changes only this copy. The result is always
// one level below the pick: "/data" becomes "/data/" followed by kInstallSubPath.
std::string BrowseResultFolder(std::string picked) {
    StripTrailingBackslash(picked);
    return picked + "/" + kInstallSubPath;
}

// The message table is set here, before any handler calls LoadString (the auto-update question
// does).
CInstallDlg::CInstallDlg(CInstallApp& app, CArdDialogBase* parent)
    : CMainDlg(IDD_INSTALL, app.Context().Choices.IsSilent, parent), app_(app) {
    SetStrings(InstallPageStrings());
}

// The logo, the title and the picture.
void CInstallDlg::attachPictures() {
    // Every position below is in design units at 96 dpi, scaled to the page's dpi by skin::Scale.
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    ArdStaticStyle logo = labelStyle(0, 0, kArdStaticCentred);
    logo.fontSize = 16;
    logo.imageIds = {110, 110, 110, 110};
    m_logoStatic.AttachItem(kArdLogoId, this, logo, dpi);
    // With the fill turned off, the image draws without a painted background behind it.
    m_logoStatic.m_fillBackground = 0;
    m_logoStatic.SetText("");
    m_logoStatic.MoveWindow(sc(260), sc(60), sc(60), sc(60));

    m_titleStatic.AttachItem(IDC_INSTALL_TITLE, this, logo, dpi);
    m_titleStatic.m_fillBackground = 0;
    m_titleStatic.SetText("");
    m_titleStatic.MoveWindow(sc(12), sc(16), sc(100), sc(16));

    ArdStaticStyle picture = labelStyle(0xFFFFFF, 0, kArdStaticCentred);
    picture.imageIds = {11104, 11104, 11104, 11104};
    m_pictureStatic2.AttachItem(IDC_INSTALL_PICTURE, this, picture, dpi);
    m_pictureStatic2.MoveWindow(sc(367), sc(124), sc(86), sc(86));
    // The picture is attached and placed but starts hidden.
    m_pictureStatic2.ShowWindow(false);
}

// The install button, the folder field, the language list and the browse button.
void CInstallDlg::attachInputs() {
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    m_installButton.AttachItem(IDC_INSTALL_NOW, this, installButtonStyle(), dpi);
    m_installButton.m_radius = 3;
    m_installButton.m_canvasColour = kPageBack;
    m_installButton.SetBounds(sc(241), sc(302), sc(96), sc(32));

    ArdFontStyle field(kArdPageFace, 1, 0, 0);
    field.fontSize = 20;
    // Created at their places, so that the input widgets never lay out empty.
    folderPlace_.Create(this, IDC_FOLDER_EDIT, skin::Rect{sc(56), sc(202), sc(56) + sc(399), sc(202) + sc(32)}, true);
    listPlace_.Create(this, IDC_LANGUAGE_LIST, skin::Rect{sc(56), sc(250), sc(56) + sc(467), sc(250) + sc(32)}, true);
    m_folderEdit.AttachItem(IDC_FOLDER_EDIT, this, field, dpi);
    m_folderEdit.m_backNormal = m_folderEdit.m_backCurrent = kFieldBack;
    m_folderEdit.m_textNormal = m_folderEdit.m_textCurrent = kFieldText;
    m_folderEdit.m_frame.m_fillColour = m_folderEdit.m_frame.m_borderColour = kFieldBack;
    m_folderEdit.m_frame.m_radius = sc(4);
    m_folderEdit.m_frame.MoveWindow(sc(56), sc(202), sc(399), sc(32));
    m_folderEdit.EnableWindow(true);

    m_languageList.m_dpi = dpi;
    m_languageList.AttachItem(IDC_LANGUAGE_LIST, this, field, dpi);
    m_languageList.m_textNormal = m_languageList.m_textCurrent = kFieldText;
    m_languageList.m_frame.m_borderColour = kFieldBack;
    m_languageList.m_frame.m_radius = sc(4);
    for (const InstallLanguage& l : kInstallLanguages) m_languageList.AddString(l.name);
    // Cleared on each showing, so only a language change during this showing sets it again.
    app_.m_bSkipRelease = 0;
    // The initial selection follows the app's language. For example, m_langId 0 finds no row and
    // selects index 0, English. This happens before connectWindow hooks the change signal, so it
    // does not count as a user's change.
    m_languageList.SetCurSel(LanguageIndexForId(static_cast<unsigned>(app_.m_langId)));
    m_languageList.SetFrameRect(skin::Rect{sc(56), sc(250), sc(56) + sc(467), sc(250) + sc(32)});
    m_languageList.SetItemHeight(sc(24));
    m_languageList.SetDarkBackground();

    ArdStaticStyle arrow = labelStyle(kFieldBack, kFieldBack, kArdStaticCentred);
    arrow.imageIds = {11107, 11107, 11107, 11107};
    m_arrowStatic.AttachItem(IDC_LANGUAGE_ARROW, this, arrow, dpi);
    m_arrowStatic.MoveWindow(sc(497), sc(258), sc(16), sc(16));
    // Raised above the list so that the arrow image is not covered by the list's frame.
    BringToTop(&m_arrowStatic);

    ArdButtonStyle browse = installButtonStyle();
    browse.radius = 4;
    m_browseButton.AttachItem(IDC_BROWSE, this, browse, dpi);
    m_browseButton.m_radius = 4;
    m_browseButton.m_cornerBits = 6;
    m_browseButton.m_canvasColour = kPageBack;
    m_browseButton.SetBounds(sc(455), sc(202), sc(92), sc(32));
}

// The hidden labels, the agreement line and the licence link over it.
void CInstallDlg::attachLabels() {
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    // The hidden labels are still attached, so that SetLanguageTexts can set their texts.
    m_languageLabel.AttachItem(IDC_LANGUAGE_LABEL, this, labelStyle(0x666666, 0xFFFFFF, 0x140), dpi);
    m_languageLabel.MoveWindow(sc(70), sc(464), sc(300), sc(18));
    m_languageLabel.ShowWindow(false);
    m_folderLabel.AttachItem(IDC_FOLDER_LABEL, this, labelStyle(0x666666, 0xFFFFFF, 0x140), dpi);
    m_folderLabel.MoveWindow(sc(70), sc(384), sc(200), sc(18));
    m_folderLabel.ShowWindow(false);
    m_agreementText.AttachItem(IDC_AGREEMENT_TEXT, this, labelStyle(0xA09E9C, 0xFFFFFF, 0x120), dpi);
    // The agreement text and the licence link share one rectangle, and the link is attached
    // afterwards over it.
    m_agreementText.MoveWindow(sc(89), sc(162), sc(400), sc(20));

    ArdButtonStyle link;
    link.textDisabled = 0xD3734F;
    link.textNormal = 0xADADAD;
    link.textPressed = link.textHover = 0x63A100;
    link.backDisabled = link.backNormal = link.backPressed = link.backHover = kPageBack;
    link.borderColour = kPageBack;
    link.borderStates = 0x1C1C1C;
    link.fontSize = 18;
    link.fontFace = kArdPageFace;
    link.canvasColour = kPageBack;
    m_licenseLink.AttachItem(IDC_LICENSE_LINK, this, link, dpi);
    m_licenseLink.SetBounds(sc(89), sc(162), sc(400), sc(20));
}

// The title and version on the badge, centred.
void CInstallDlg::placeBadge() {
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    // CreateBadge runs earlier in OnInitDialog. If it made no badge, nothing is placed.
    if (m_badgeButton.IsCreated()) {
        const std::string badge = std::string(kArdPageTitle) + " " + GetOwnFileVersion(false);
        m_badgeButton.SetText(badge);
        // Approximately 6 design units per character, with 10 characters of padding. For a
        // 20-character badge: width 6 * 30 = 180, left edge (579 - 180) / 2 = 199, both then
        // scaled.
        const int width = 6 * (static_cast<int>(g_utf8_strlen(badge.c_str(), -1)) + 10);
        m_badgeButton.SetBounds(sc((kInstallPageWidth - width) / 2), sc(133), sc(width), sc(25));
    }
}

// The automatic-update and agreement boxes, around the texts of the language.
void CInstallDlg::attachCheckBoxes() {
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    m_autoUpdateBox.AttachItem(IDC_INSTALL_AUTO_UPDATE, this, AutoUpdateBoxStyle(), dpi);
    // Falls back to kAutoUpdateText only when the control came up with no text of its own.
    if (m_autoUpdateBox.GetWindowText().empty()) m_autoUpdateBox.SetText(kAutoUpdateText);
    const int boxWidth = m_autoUpdateBox.GetTextWidth() + sc(20);
    // The width is already in pixels, so the box is centred in the scaled page width, not in
    // design units.
    m_autoUpdateBox.SetBounds((sc(kInstallPageWidth) - boxWidth) / 2, sc(340), boxWidth, sc(18));
    m_autoUpdateBox.ShowWindow(false);

    // This must run before the agree box is placed, because that placement measures
    // m_agreementText, whose text is set here.
    SetLanguageTexts();

    m_agreeBox.AttachItem(IDC_AGREE_BOX, this, AutoUpdateBoxStyle(), dpi);
    // The text width is turned back into design units by * 96 / dpi, with std::max guarding
    // against a dpi of 0. At dpi 96 with a 300-pixel text: (400 - 300) / 2 + 63 = 113, then
    // scaled.
    m_agreeBox.SetBounds(sc((400 - m_agreementText.GetTextWidth() * 96 / std::max(dpi, 1)) / 2 + 63), sc(164),
                         sc(16), sc(16));
    BringToTop(&m_agreeBox);
    m_agreeBox.ShowWindow(false);
    m_agreementText.ShowWindow(false);
}

// The window title and the language list's change signal.
void CInstallDlg::connectWindow() {
    // The title is set only when the page already has a GTK window.
    if (GtkWidget* w = GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(w), kArdPageTitle);
    // Selections by the user only: the initial one (attachInputs) comes before this.
    if (GtkWidget* combo = m_languageList.GetCombo())
        g_signal_connect_after(combo, "changed", G_CALLBACK(+[](GtkComboBox*, CInstallDlg* self) {
                                   self->OnCbnSelchangeLanguage();
                               }),
                               this);
}

int CInstallDlg::OnInitDialog() {
    // The base class runs first; the design sizes and all attachments below rely on it.
    CMainDlg::OnInitDialog();
    m_designWidth = skin::Scale(kInstallPageWidth, m_pageDpi);
    m_designHeight = skin::Scale(kInstallPageHeight, m_pageDpi);
    SetPageSize(m_designWidth, m_designHeight);
    // The badge must exist before placeBadge, which skips an uncreated badge.
    CreateBadge();
    attachPictures();
    attachInputs();
    attachLabels();
    placeBadge();
    m_titleStatic.ShowWindow(false);
    BringToTop(&m_folderLabel);
    BringToTop(&m_folderEdit);
    BringToTop(&m_browseButton);
    // Runs after attachInputs, because it writes into m_folderEdit.
    SetDefaultInstallDir();
    // Runs after attachLabels and attachInputs, because SetLanguageTexts writes to the link, the
    // labels and the buttons those steps attach.
    attachCheckBoxes();
    connectWindow();
    return 1;
}

void CInstallDlg::SetLanguageTexts() {
    // The app's id is stored as int. A value of 0 or an unlisted id gives the English texts.
    const unsigned lang = static_cast<unsigned>(app_.m_langId);
    const InstallPageTexts t = InstallPageTextsFor(lang);
    m_licenseLink.SetText(t.link);
    m_browseButton.SetText(t.browse);
    m_installButton.SetText(t.install);
    // The hidden labels keep their English texts in every language.
    m_languageLabel.SetText("Please select system language:");
    m_folderLabel.SetText("Installation Directory:");
    m_agreementText.SetText("I have fully read and understood the Ardenta");
    // Repaints the page so the new texts show at once.
    Invalidate();
}

void CInstallDlg::SetDefaultInstallDir() {
    // The folder is filled only when empty, so a folder set earlier, by Browse or by an earlier
    // showing of this page in the run, is kept.
    SetupContext& ctx = app_.Context();
    // Below the test root in tests, so that no test run installs into /opt.
    if (ctx.Folders.InstallFolder.empty()) ctx.Folders.InstallFolder = platform::systemPath(kDefaultInstallFolder).string();
    m_folderEdit.SetText(ctx.Folders.InstallFolder);
}

bool CInstallDlg::OnCommand(int id) {
    switch (id) {
    case IDC_INSTALL_NOW: OnBnClickedInstall(); return true;
    case IDC_BROWSE: OnBnClickedBrowse(); return true;
    case IDC_LICENSE_LINK: OnBnClickedLicense(); return true;
    case IDC_AGREE_BOX: OnBnClickedAgree(); return true;
    case IDC_INSTALL_AUTO_UPDATE: OnBnClickedAutoUpdate(); return true;
    default: return CMainDlg::OnCommand(id);
    }
}

std::intptr_t CInstallDlg::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    // The close never reaches the base class, so the page always closes through OnClose's timer.
    if (message == kWmClose) {
        OnClose();
        return 0;
    }
    if (message == kWmTimer && static_cast<int>(wParam) == kCloseTimer) {
        // The timer is killed first, so OnCancel runs only once per close.
        KillTimer(kCloseTimer);
        OnCancel();
        return 0;
    }
    return CMainDlg::WindowProc(message, wParam, lParam);
}

void CInstallDlg::OnClose() {
    // The page goes 300 ms later, without holding up the user-interface thread.
    if (closing_) return;
    // The flag makes repeated closes during the wait arm no second timer.
    closing_ = true;
    SetTimer(kCloseTimer, 300);
}

void CInstallDlg::OnBnClickedInstall() {
    SetupContext& ctx = app_.Context();
    std::string text = m_folderEdit.GetText();
    // The text is cut at a character boundary found by g_utf8_offset_to_pointer. A 300-character
    // path keeps its first 260 characters, however many bytes they take.
    if (g_utf8_strlen(text.c_str(), -1) > kMaxFolderChars) {
        const char* end = g_utf8_offset_to_pointer(text.c_str(), kMaxFolderChars);
        text.resize(static_cast<size_t>(end - text.c_str()));
    }
    // A nonzero answer is a message id: the host shows it and the page stays open with the folder
    // as typed.
    if (const int message = app_.Host().TakeInstallFolder(ctx, text, static_cast<unsigned>(app_.m_langId)); message != 0) {
        app_.Host().ShowCheckMessage(*this, message);
        return;
    }
    // The choice is recorded again here, so the context matches the box when the page closes with
    // IDOK.
    ctx.Choices.AutoUpgradeChoice = m_bAutoUpdate;
    EndDialog(IDOK);
}

void CInstallDlg::OnBnClickedBrowse() {
    SetupContext& ctx = app_.Context();
    const std::string picked =
        app_.Host().ChooseFolder(*this, static_cast<unsigned>(app_.m_langId), StripInstallSubPath(ctx.Folders.InstallFolder));
    // Cancel gives an empty pick, which leaves the folder as it was. Either way the edit is reset
    // to the context's folder, so any text typed there and not yet installed is replaced.
    if (!picked.empty()) ctx.Folders.InstallFolder = BrowseResultFolder(picked);
    m_folderEdit.SetText(ctx.Folders.InstallFolder);
}

std::string ChooseFolderOver(CArdDialogBase& page, unsigned language, const std::string& startFolder) {
    GtkWidget* owner = page.GetGtkWindow();
    // With no GTK window to own the chooser, the result is empty, the same as Cancel.
    if (!owner) return {};
    const std::string title = BrowseTitle(language);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(owner),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // Choosing makes nothing: the worker makes the folder it installs into and records it.
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), FALSE);
    // The start folder is used only when it names an existing directory; otherwise GTK's default
    // is kept.
    if (!startFolder.empty() && g_file_test(startFolder.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), startFolder.c_str());
    std::string result;
    // Only an accepted pick can end the loop with a result. Cancel or closing the chooser ends it
    // with an empty result.
    while (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // A pick counts only if it is an absolute path to an existing directory.
        const bool ok = name && g_path_is_absolute(name) && g_file_test(name, G_FILE_TEST_IS_DIR);
        if (ok) {
            result = name;
            g_free(name);
            break;
        }
        g_free(name);
        // A folder that cannot be used: say so and keep the chooser open.
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(chooser), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                GTK_BUTTONS_OK, "%s", kFolderSelectedIncorrect);
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    }
    // The chooser is destroyed on every path out of the loop, and the name was freed on each pass.
    gtk_widget_destroy(chooser);
    return result;
}

void CInstallDlg::OnBnClickedLicense() {
    // Cleared so that later ticks of the agree box no longer open the agreement themselves.
    m_bFirstAgree = 0;
    CInstallAgreementDlg agreement(app_.Context(), this);
    // The agreement page starts with the agree box's current state.
    agreement.m_bAgree = m_agreeBox.m_selected;
    agreement.DoModal();
}

void CInstallDlg::OnBnClickedAgree() {
    m_agreeBox.m_selected = m_agreeBox.m_selected ? 0 : 1;
    // The first tick while m_bFirstAgree is set opens the agreement instead of enabling Install.
    // Trace: first click ticks and opens it, second untick disables Install, third tick enables
    // it.
    if (m_agreeBox.m_selected && m_bFirstAgree) {
        m_bFirstAgree = 0;
        OnBnClickedLicense();
    } else {
        m_installButton.EnableWindow(m_agreeBox.m_selected != 0);
    }
    Invalidate();
}

void CInstallDlg::OnBnClickedAutoUpdate() {
    // Turning the option off asks first, and anything but IDOK leaves it on. Turning it on asks
    // nothing.
    if (m_autoUpdateBox.m_selected) {
        CMsgDlg ask(m_silent, this);
        ask.m_type = 3;
        ask.m_dpi = m_pageDpi;
        ask.m_message = LoadString(IDS_AUTO_UPDATE_TITLE);
        ask.m_detail = LoadString(IDS_AUTO_UPDATE_TEXT);
        if (ask.DoModal() != IDOK) return;
    }
    m_bAutoUpdate = m_bAutoUpdate ? 0 : 1;
    // The flag and the box's state are kept equal, and the context gets the new choice at once.
    m_autoUpdateBox.m_selected = m_bAutoUpdate;
    Invalidate();
    app_.Context().Choices.AutoUpgradeChoice = m_bAutoUpdate;
}

void CInstallDlg::OnCbnSelchangeLanguage() {
    // The list index maps to an id, with 1033 for an index outside the table.
    app_.m_langId = static_cast<int>(LanguageIdForIndex(m_languageList.GetCurSel()));
    app_.m_bRestart = 1;
    app_.m_bSkipRelease = 1;
    // The close is posted instead of done here, so it runs after the change signal returns and
    // takes the same 300 ms path as any other close.
    PostMessage(kWmClose);
}
