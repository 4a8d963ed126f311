// The uninstaller's real pages, shown in the process of its pages.
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"
#include "setup/uninstall/UninstallApp.h"
#include "setup/uninstall/UninstallPages.h"
#include "setup/uninstall/UninstallTexts.h"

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
