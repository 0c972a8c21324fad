#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QList>
#include <QMainWindow>
#include <QMimeDatabase>
#include <QModelIndex>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QWebPage>
#include <array>
#include <memory>

#include "shell/pagelookup.h"

class Browser;
class PerTabViews;
class QCheckBox;
class QLineEdit;
class QStackedWidget;
class QNetworkReply;
class QTabWidget;
class QTreeWidgetItem;
class SettingsStore;
class TorrentClient;
class Ui_MainWindow;

// One accepted download: its client (owned by the window) and the path the save dialog returned.
struct Job {
    TorrentClient* client;
    QString savePath;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    Browser* newTab(const QString& url);
    Browser* currentBrowser() const;
    void removeBrowserTab(int index);

    void loadSettings();
    void saveSettings();
    // The work of quitting that needs every tab and page still there: settings written, the
    // Cache page's exit work, scripts off in every page, downloads dropped. Runs once; when it
    // returns, the settings file is written whole.
    void exitWork();
    // What the window's going does that must be done before the process ends without it: a
    // running proxy check stopped, the Downloads page's digests waited for, every program this
    // process started and still runs ended.
    void endBackgroundWork();
    // A quit while a page's script waits in one of its dialogs: that page cannot be torn down
    // and the event loop would not end, so the quit's work is done now and the process ends.
    void quitUnderScript();
    // The settings file as this window and its pages share it, read once at start.
    std::shared_ptr<SettingsStore> settingsStore() const { return storedSettings; }
    // Fills the Encryption page's cipher list from the settings and installs it.
    void loadCiphers();

    // The scroll area that holds a settings page; null once it is gone.
    QScrollArea* pageScrollArea(PageSlot slot) const;
    // The per-tab stacks of the pages that exist, in the order they are kept in step.
    QList<QStackedWidget*> perTabStacks() const;

    // The generated form; other components read its members (scroll areas, stacks, labels).
    Ui_MainWindow* ui;

public slots:
    void linkHovered(const QString& link, const QString& title, const QString& textContent);
    void titleChanged(const QString& title);
    void closeTab(int index);
    void tabChanged(int index);
    void tabMoved(int fromIndex, int toIndex);
    void on_actionZoom_in_triggered();
    void on_actionZoom_Out_triggered();
    void on_actionPrint_triggered();
    void on_actionPrint_as_PDF_triggered();
    void on_actionClose_Tab_triggered();
    void on_actionOpen_New_Tab_triggered();
    void on_actionAbout_Brindlewick_triggered();
    const TorrentClient* clientForRow(int row) const;
    void startDownload(const QUrl& url);
    void startDownload(QNetworkReply*& reply);
    void updateProgress(int percent);
    void updateBytes(qint64 received, qint64 total);
    int rowOfClient(TorrentClient* client) const;
    void finishedProgress(QNetworkReply* reply);
    void failedProgress(QNetworkReply* reply);
    void startstopDownload(const QModelIndex& index);
    void openFile(QTreeWidgetItem* item, int column);
    void slot_unsupportedContent(QNetworkReply* reply);
    void slot_downloadRequested(const QNetworkRequest& request);
    void slot_FindText();
    void slot_FindText(const QString& text);
    void on_actionFindForward_triggered();
    void on_actionFindBackward_triggered();
    void on_actionFind_triggered();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The download tree's delegate and connections, once the Downloads page is in place.
    void setUpDownloadTree();
    // Shared by both ways a download starts; `pageReply` null for one from an address.
    void beginDownload(const QUrl& url, QNetworkReply* pageReply);
    // Running downloads end without a file, before the form they report to goes.
    void dropDownloads();
    // The first job other than `except` whose run writes or commits the file at `path`; -1 when none.
    int writerOf(const QString& path, int except) const;

    double zoomFactor;
    bool exitWorkDone = false;
    QString configFile;
    std::shared_ptr<SettingsStore> storedSettings;
    QList<Job> jobs;
    TorrentClient* client;
    QMimeDatabase mimeDatabase;
    QLineEdit* findLineEdit;
    QCheckBox* highlightAllCheckBox;
    QCheckBox* caseSensitiveCheckBox;
    QWebPage::FindFlags findFlags;

    // Guards for lookups made while the window is being torn down, one per page slot.
    std::array<QPointer<QScrollArea>, pageSlotCount> pageAreas;
    QPointer<QTabWidget> browserTabs;
    std::unique_ptr<PerTabViews> perTabViews;
};

#endif // MAINWINDOW_H
