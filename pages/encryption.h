#ifndef ENCRYPTION_H
#define ENCRYPTION_H

#include <QSsl>
#include <QSslConfiguration>
#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class MainWindow;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;
class Ui_encryption;

// The group "encryption" of the settings file and its two arrays; the main window reads the
// cipher array at start-up, the page writes it.
namespace encryptionKeys {
inline const char* const group = "encryption";
inline const char* const httpsEnforcing = "https_enforcing";
inline const char* const blockMixedContent = "block_mixed_content";
inline const char* const allowArray = "allowed_mixed_content";
inline const char* const allowEnabled = "enabled";
inline const char* const allowFlags = "flags";
inline const char* const allowUrl = "url";
inline const char* const cipherArray = "cipher";
inline const char* const cipherName = "name";
inline const char* const cipherPfs = "pfs";
inline const char* const cipherProtocol = "protocol";
inline const char* const cipherEnabled = "enabled";
} // namespace encryptionKeys

// The Encryption page: HTTPS enforcing, mixed-content blocking with its allow list, the cipher list.
class encryption : public QWidget
{
    Q_OBJECT

public:
    explicit encryption(QWidget* parent = nullptr);
    ~encryption() override;
    // Writes the page's group; the main window has it written before the tabs go at quit.
    void saveSettings();

    void setMainWindow(MainWindow* window);

    // The checked ciphers the library knows, in row order, become the cipher list of `base`,
    // installed as the default.
    void applyCipherList(QSslConfiguration base = QSslConfiguration::defaultConfiguration());

    // The allow-list pattern for an address: host and path, fully decoded, every pattern character escaped.
    static QString allowPattern(const QUrl& url);
    // The protocol range `protocol` leaves when TLS 1.3 is taken out of it.
    static QSsl::SslProtocol withoutTls13(QSsl::SslProtocol protocol);
    // The TLS protocol a stored protocol text names.
    static QSsl::SslProtocol protocolFromText(const QString& text);
    // Colours a cipher row's PFS, protocol and encryption columns.
    static void colourCipherRow(QTreeWidgetItem* row);

    // Read live by the tabs and their request filters.
    bool isHttpsEnforcing() const;
    bool isBlockingMixedContent() const;
    QTreeWidget* mixedContentAllowList() const;
    // Filled from the settings by the main window at start-up.
    QTreeWidget* cipherList() const;
    // One blocked-content list per tab, kept in step by the main window.
    QStackedWidget* blockedContentStack() const;

    // The form; only the page itself and tests reach into it.
    Ui_encryption* ui;

public slots:
    void on_AddDisabledMCBURL_pushButton_clicked();
    void on_RemoveDisabledMCBURL_pushButton_clicked();
    void on_CopyToMCB_pushButton_clicked();
    void on_HTTPSEnforcing_checkBox_toggled(bool checked);
    void on_MoveCipherUp_pushButton_clicked();
    void on_MoveCipherDown_pushButton_clicked();
    void on_Ciphers_treeWidget_itemChanged(QTreeWidgetItem* item, int column);

private:
    void loadSettings();
    void appendAllowRow(const QString& pattern);
    void moveCurrentCipher(int by);

    MainWindow* mainWindow;
    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
};

template <> struct PageSlotOf<encryption> { static constexpr PageSlot value = PageSlot::Encryption; };

#endif // ENCRYPTION_H
