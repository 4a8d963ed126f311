/*
 * Supplies the uninstaller's localized texts. Two fixed tables hold the confirmation and finish
 * texts, one row per language id, and a shared lookup returns the row that matches the id or,
 * failing that, the 1033 row. UninstallStrings builds a single string table once: the skin's
 * shared texts plus the uninstall window title in several languages.
 */
#include "setup/uninstall/UninstallTexts.h"

namespace {

// The fields are copied in this order into UninstallEnquireTexts: question, uninstall button,
// cancel button.
struct EnquireRow {
    LANGID id;
    const char* question;
    const char* uninstall;
    const char* cancel;
};

// The ids are unique here, and rowFor scans linearly, so row order does not affect which row is
// chosen.
constexpr EnquireRow kEnquire[] = {
    {1026, "Сигурни ли сте, че искате да деинсталирате Quon?", "Деинсталиране", "Отмяна"},
    {1029, "Opravdu chcete odinstalovat aplikaci Quon?", "Odinstalovat", "Zrušit"},
    {1033, "Are you sure you want to uninstall the Quon?", "Uninstall", "Cancel"},
    {1036, "Etes-vous sûr de vouloir désinstaller Quon ?", "Désinstaller", "Annuler"},
    {1038, "Szüksége van a Quon eltávolítására?", "Eltávolítás", "Megszünteti"},
    {1040, "NSei sicuro di voler disinstallare Quon?", "Disinstalla", "Cancella"},
    {1041, "Quon へようこそをアンインストールしてもよろしいですか？", "アンインストール", "キャンセル"},
    {1042, "Quon를 제거 하시겠습니까?", "제거", "취소"},
    {1045, "Czy na pewno chcesz odinstalować program Quon?", "Odinstaluj", "Anuluj"},
    {1046, "NTem certeza de que deseja desinstalar o Quon?", "Desinstalar", "Cancelar"},
    {1048, "Ești sigur că vrei să dezinstalezi Quon?", "Dezinstalare", "Anulare"},
    {1049, "Вы уверены, что хотите удалить Quon?", "Удалить", "Отмена"},
    {1051, "Naozaj chcete odinštalovať Quon?", "Odinštalovať", "Zrušiť"},
    {1054, "คุณแน่ใจหรือไม่ที่จะยกเลิกการติดตั้ง Quon?", "ถอนการติดตั้ง", "ยกเลิก"},
    {1055, "Quon'ı kaldırmak istediğinizden emin misiniz?", "Kaldır", "İptal Et"},
    {1058, "Ви впевнені, що бажаєте видалити Quon?", "Видалити", "Скасувати"},
    {1066, "Bạn có chắc chắn muốn gỡ cài đặt Quon không?", "Gỡ cài đặt", "Huỷ bỏ"},
    {2058, "¿Está seguro de que desea desinstalar Quon?", "Desinstalar", "Cancelar"},
    {2070, "Tem a certeza de que pretende desinstalar o de Quon?", "Desinstalar", "Cancelar"},
    {2074, "Da li ste sigurni da želite da deinstalirate Quon?", "Deinstaliraj", "Otkaži"},
    {3076, "您確定要卸載 Quon 嗎?", "卸載", "取消"},
    {3079, "Sind Sie sicher, dass Sie den Quon deinstallieren möchten?", "Deinstallieren", "Abbrechen"},
    {3082, "¿Seguro de desinstalar Quon?", "Desinstalar", "Cancelar"},
    {5121, "هل أنت متأكد أنك تريد إلغاء تثبيت Quon؟", "الغاء التثبيت", "إلغاء"},
};

struct FinishRow {
    LANGID id;
    const char* completion;
    const char* close;
};

// This table lists fewer ids than kEnquire. An id found only there, such as 1026, gets its own
// confirmation texts but the 1033 finish texts.
constexpr FinishRow kFinish[] = {
    {1033, "Uninstallation complete. Click Close to exit.", "Close"},
    {1036, "Désinstallation terminée. Cliquez sur Fermer pour quitter.", "proche"},
    {1040, "Disinstallazione completa. Fate clic su Chiudi per uscire.", "Vicino"},
    {1041, "アンインストールが完了しました。終了するには閉じるをクリックします。", "閉じる"},
    {1042, "제거가 완료되었습니다. 종료하려면 닫기를 클릭합니다.", "닫기"},
    {1046, "Desinstalação concluída. Clique em Fechar para sair.", "Fechar"},
    {1049, "Удаление завершено. Для выхода нажмите Закрыть.", "Закрыть"},
    {1054, "การถอนการติดตั้งเสร็จสมบูรณ์ คลิกปิดเพื่อออก", "ปิด"},
    {1055, "Kaldırma işlemi tamamlandı. Çıkmak için Kapat'ı tıklayın.", "Kapat"},
    {1066, "Gỡ cài đặt hoàn tất. Nhấp vào Đóng để thoát.", "Đóng"},
    {2058, "Desinstalación completa. Haga clic en Cerrar para salir.", "Cerrar"},
    {2070, "Desinstalação completa. Clique em Fechar para sair.", "Fechar"},
    {3076, "卸載完成。按下關閉以退出。", "關閉"},
    {3079, "Deinstallation abgeschlossen. Klicken Sie zum Beenden auf Schließen.", "Schließen"},
    {3082, "Desinstalación completa. Pulsar en Cerrar para salir.", "Cerca"},
    {5121, "تمت عملية الإزالة. انقر فوق إغلاق للخروج.", "قريب"},
};

// Returns the first row whose id equals `language`. While scanning it remembers the row with id
// 1033 and returns that when nothing matched. Both tables hold a 1033 row, so the fallback is
// always found. For example, 1029 in kFinish ends with the 1033 row.
template <class Row, std::size_t N>
const Row& rowFor(const Row (&rows)[N], LANGID language) {
    const Row* english = nullptr;
    for (const Row& r : rows) {
        if (r.id == language) return r;
        if (r.id == 1033) english = &r;
    }
    return *english;
}

}  // namespace

// The row's text pointers are copied into the returned strings.
UninstallEnquireTexts EnquireTextsFor(LANGID language) {
    const EnquireRow& r = rowFor(kEnquire, language);
    return {r.question, r.uninstall, r.cancel};
}

UninstallFinishTexts FinishTextsFor(LANGID language) {
    const FinishRow& r = rowFor(kFinish, language);
    return {r.completion, r.close};
}

const StringTable& UninstallStrings() {
    // A function-local static, so the table is built once, on the first call, and C++ makes that
    // first initialization thread-safe; every later call returns the same table.
    static const StringTable table = [] {
        // Starts from a copy of the skin's shared strings, so the pages' common texts and the
        // title come from one table.
        StringTable texts = SkinStrings();
        // Each entry gives a string id, a language number and the text. How a language picks among
        // them is up to StringTable.
        texts.Add({
        {IDS_UNINSTALL_TITLE, 9, "Uninstall Quon"},
        {IDS_UNINSTALL_TITLE, 7, "Quon deinstallieren"},
        {IDS_UNINSTALL_TITLE, 10, "Desinstalar Quon"},
        {IDS_UNINSTALL_TITLE, 12, "Désinstaller Quon"},
        {IDS_UNINSTALL_TITLE, 16, "Disinstalla Quon"},
        {IDS_UNINSTALL_TITLE, 17, "Quon のアンインストール"},
        {IDS_UNINSTALL_TITLE, 22, "Desinstalar o Quon"},
        {IDS_UNINSTALL_TITLE, 25, "Удалить Quon"},
        {IDS_UNINSTALL_TITLE, 30, "ยกเลิกกาติดตั้ง Quon"},
        {IDS_UNINSTALL_TITLE, 31, "Quon'ı kaldırınr"},
        {IDS_UNINSTALL_TITLE, 42, "Gỡ cài đặt Quon"},
        {IDS_UNINSTALL_TITLE, 1, "إلغاء تثبيت Quon"},
        {IDS_UNINSTALL_TITLE, 1042, "Quon 제거"},
        {IDS_UNINSTALL_TITLE, 1046, "Desinstalar Quon"},
        {IDS_UNINSTALL_TITLE, 2058, "Desinstalar Quon"},
        {IDS_UNINSTALL_TITLE, 3076, "解除安裝 Quon"},
        });
        return texts;
    }();
    return table;
}
