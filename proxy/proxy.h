#ifndef PROXY_H
#define PROXY_H

#include <QColor>
#include <QList>
#include <QNetworkProxy>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class MainWindow;
class QAction;
class QButtonGroup;
class QTreeWidgetItem;
class ListSourceLoad;
enum class PopupEvent;
class Ui_Proxy;
class Worker;

// Number of proxy list sources: the fetching bar's maximum and the fetch completion threshold.
inline constexpr int proxySourceCount = 8;

// The Proxy page: the manual proxy, the proxy tree with fetching, checking, import and export,
// the blacklist and random proxy hopping. The only component that sets the application proxy.
//
// Sources by topic: proxy.cpp (construction, settings, accessors), hopping.cpp (Set, Clear,
// rows, hopping), proxyset.cpp (the set, the blacklist test, rebuilding the tree), checkruns.cpp
// (check runs), fetching.cpp (list pages), importexport.cpp (files, removing rows, the blacklist).
class Proxy : public QWidget
{
    Q_OBJECT

public:
    explicit Proxy(QWidget* parent = nullptr);
    // Stops a running check, waits for every check thread of the page, then saves the group.
    ~Proxy() override;
    // Writes the page's group; the main window has it written before the tabs go at quit.
    void saveSettings();
    // Stops a running check and waits for every check thread of the page to end.
    void stopChecks();
    // What the page runs beside the GUI thread ends: the check runs stopped and their threads
    // waited for. Run when the page goes, and before a process that ends without it does.
    void exitWork();

    void setMainWindow(MainWindow* window);

    // Read live by other components at the moment of use.
    bool hasProxyHost() const;      // the host field holds text (pipelining is then not allowed)
    bool isHoppingPerPage() const;  // "Proxy Hopping per page" is chosen
    // A check run is active (from "Check Proxies" until the run is over for the page).
    bool isChecking() const;

    // Makes a random row of the proxy tree current; a proxy is applied only if the row changes.
    void selectRandomProxyRow();
    // Deletes proxy tree rows with the tree's signals blocked, so losing the current row does
    // not apply a neighbour's proxy. Every step that deletes rows of the tree goes through here.
    void deleteProxyRows(const QList<QTreeWidgetItem*>& rows);

    // The blacklist test: the entry's host part (before its first colon) equals a blacklist row.
    bool isBlacklisted(const QString& entry) const;
    // Puts a fetched or imported host:port entry into the proxy set unless it is blacklisted;
    // true when the set grew. The tree shows the set at the next readyForProxyChecking().
    bool addProxyEntry(const QString& entry);
    // The same for many entries at once.
    void addProxyEntries(const QStringList& entries);

    Ui_Proxy* ui;

signals:
    void readyForProxyChecking();
    void allProxiesFinished();
    void abortConnections();

public slots:
    void on_ClearProxy_pushButton_clicked();
    void randomProxy();
    void proxyHoppingbuttonClicked(int id);

    // One per list source: takes the rows its load gave (none when `ok` is false) into the set and
    // counts the report.
    void coolproxy(bool ok);
    void samair(bool ok);
    void freeproxylist(bool ok);
    void free_proxy_list(bool ok);
    void xroxy(bool ok);
    void xroxy1(bool ok);
    void xroxy2(bool ok);
    void proxy_list(bool ok);

    void slot_allProxiesFinished();
    void dataReady(const QStringList& data, const QColor& color);
    void proxyListReady();

    void removeProxy();

private slots:
    void on_SetProxy_pushButton_clicked();
    void on_ProxyFetcherChecker_treeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_ProxyHopping_pushButton_clicked();

    void on_GetProxies_pushButton_clicked();

    void on_CheckProxies_pushButton_clicked();
    void on_stopChecking_pushButton_clicked();
    void on_removeNotWorkingProxies_pushButton_clicked();

    void on_AddBlacklistedProxies_pushButton_clicked();
    void on_ExportProxies_pushButton_clicked();
    void on_ImportProxies_pushButton_clicked();
    void on_RemoveBlacklistedProxies_pushButton_clicked();

private:
    void loadSettings();
    void showStatus(const QString& text);
    // Stops timed hopping as the Start/Stop button's Stop does.
    void stopHopping();
    QSet<QString> blacklistedHosts() const;
    // A popup for the event, when the Notification page allows it at this moment.
    void popup(PopupEvent event, const QString& title, const QString& text);
    // One list source's report: its rows into the set, then the fetch's accounting.
    void listPageReport(int source, bool ok);

    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
    MainWindow* mainWindow;
    QTimer hopTimer;
    QNetworkProxy proxy;
    QSet<QString> proxySet;
    QStringList proxyList;

    QButtonGroup* hoppingGroup;
    QAction* removeProxyAction;

    // The active check run: its thread, and the receiver of its checker's rows and end with the
    // handles of those connections; all null again once the run is over for the page (Stop or its
    // own end). The checker is never touched after its thread started: it deletes itself on its
    // own thread. The thread is a child of the page, so the destructor finds every check thread,
    // also one of a stopped run still winding down, among its children.
    void endRunForPage();
    // Rows of the active run are shown a bounded number per pass of the event loop, so a burst
    // of rows never makes one long pass; the run ends for the page after its last row is shown.
    void showPendingRows();
    struct PendingRow {
        QStringList data;
        QColor color;
    };
    QList<PendingRow> pendingRows;
    bool runEndPending = false;
    QTimer rowTimer;
    QPointer<QThread> workerThread;
    // The active run's stop request, which its checker reads from its own thread.
    std::shared_ptr<std::atomic<bool>> runStop;
    QObject* runReceiver = nullptr;
    QMetaObject::Connection runRows;
    QMetaObject::Connection runEnd;

    // The fetch under way takes one report per source, each read in a process of its own. Its
    // sources share one byte budget, which counts what each load has received; each has a bound
    // for its answer to begin and one from its first byte on. Past any of them, or its process's
    // memory bound, a source is counted as failed.
    void startListSource(int source);
    void releaseListSource(int source);
    void sourceFailed(int source);
    void countSourceReport();
    void listPageBytes(int source, qint64 total);
    ListSourceLoad* listLoads[proxySourceCount] = {};
    QStringList sourceRows[proxySourceCount];
    bool sourceReported[proxySourceCount] = {true, true, true, true, true, true, true, true};
    qint64 sourceBytes[proxySourceCount] = {};
    QTimer sourceTimers[proxySourceCount];
    // Counts the presses of Get Proxies: a start queued for an earlier fetch is dropped.
    int fetchGeneration = 0;
};

template <> struct PageSlotOf<Proxy> { static constexpr PageSlot value = PageSlot::Proxy; };

#endif // PROXY_H
