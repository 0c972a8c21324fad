#ifndef ENCRYPTION_H
#define ENCRYPTION_H

#include <QSsl>
#include <QSslConfiguration>
#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"

class MainWindow;
class QTreeWidgetItem;
class QUrl;
class Ui_encryption;

// The Encryption page: HTTPS enforcing, mixed-content blocking with its allow list, the cipher list.
class encryption : public QWidget
{
    Q_OBJECT

public:
    explicit encryption(QWidget* parent = nullptr);
    ~encryption() override;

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
    void saveSettings();
    void appendAllowRow(const QString& pattern);
    void moveCurrentCipher(int by);

    MainWindow* mainWindow;
    QString configFile;
};

template <> struct PageSlotOf<encryption> { static constexpr PageSlot value = PageSlot::Encryption; };

#endif // ENCRYPTION_H
