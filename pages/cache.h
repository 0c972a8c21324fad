#ifndef CACHE_H
#define CACHE_H

#include <QString>
#include <QWidget>
#include <functional>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class Browser;
class MainWindow;
class QButtonGroup;
class QLabel;
class Ui_cache;

// The Cache page: how the tabs use their disk caches, where and how large they are.
class Cache : public QWidget
{
    Q_OBJECT

public:
    explicit Cache(QWidget* parent = nullptr);
    ~Cache() override;

    void setMainWindow(MainWindow* window);
    QString currentCacheStatus() const;
    // Run by the main window at shutdown while every tab still exists.
    void exitWork();

    // The cache modes, as the mode radios' ids.
    enum Mode { NoModeChosen = -1, NoCache = 0, EnableCache = 1, AlwaysCache = 2 };

    // Read live by the tabs and their request filters.
    Mode mode() const;
    QString cacheDirectory() const;
    qint64 maximumCacheSize() const; // in bytes

    // The form; only the page itself and tests reach into it.
    Ui_cache* ui;

public slots:
    void cacheButtonClicked(int id);
    void update();

private slots:
    void on_setCache_pushButton_clicked();
    void on_cacheDir_pushButton_clicked();
    void on_clearCache_pushButton_clicked();

private:
    void loadSettings();
    void saveSettings();
    void clearEveryTab();
    void forEachTab(const std::function<void(Browser*, int)>& step) const;
    // Says on the page when the current tab's cache folder cannot be used, in the modes using it.
    void showFolderProblem();

    MainWindow* mainWindow;
    QButtonGroup* cacheTypeGroup;
    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
    QLabel* folderProblem;
};

template <> struct PageSlotOf<Cache> { static constexpr PageSlot value = PageSlot::Cache; };

#endif // CACHE_H
