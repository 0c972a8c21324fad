#ifndef TRACKERBLOCKER_H
#define TRACKERBLOCKER_H

#include <QList>
#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class MainWindow;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
enum class PopupEvent;
class Ui_trackerblocker;

// The Tracker Blocker page: the switch, the ordered rule list and its rules file.
class trackerblocker : public QWidget
{
    Q_OBJECT

public:
    explicit trackerblocker(QWidget* parent = nullptr);
    ~trackerblocker() override;
    // Writes the page's group; the main window has it written before the tabs go at quit.
    void saveSettings();

    void setMainWindow(MainWindow* window);

    // Starts reading the rules file that `settingsFile` names on a worker thread; the next page
    // made takes those lines instead of reading the file itself.
    static void readRulesAhead(const QString& settingsFile);
    static void readRulesAhead(QSettings& settings);

    // Read live by the tabs and their request filters.
    bool isBlockingTrackers() const;
    QTreeWidget* rules() const;
    // One blocked-trackers list per tab, kept in step by the main window.
    QStackedWidget* blockedTrackersStack() const;

    // The form; only the page itself and tests reach into it.
    Ui_trackerblocker* ui;

signals:
    void trackerBlockerDisabled(bool on);

public slots:
    void on_BlockTrackers_checkBox_toggled(bool checked);
    void on_TrackerBlockerExportRules_pushButton_clicked();
    void on_TrackerBlockerSave_pushButton_clicked();
    void addTrackerBlocker();
    void removeTrackerBlocker();
    void on_TrackerBlockerImportRules_pushButton_clicked();
    void trackerBlockerChanged(QTreeWidgetItem* item, int column);
    void on_TrackerBlockerFile_pushButton_clicked();

private slots:
    void removePendingDuplicates();

private:
    void loadSettings();
    void loadTrackerBlockerRules();
    void notify(const QString& title, const QString& message, PopupEvent event);
    QList<QTreeWidgetItem*> rows() const;
    // False when the user would rather not write over lines of the file that were never loaded.
    bool mayWriteOverSkippedLines(const QString& path);

    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
    MainWindow* mainWindow;
    QList<QTreeWidgetItem*> pendingDuplicates;
    // Set by the first load of a rules file and kept: from then on duplicates are removed
    // (trackerBlockerChanged is connected) and the switched-off rules are stored at exit; before,
    // the stored ones stay as they are, since they belong to a file that was not read.
    bool rulesFileLoaded = false;
    // Lines of the last loaded rules file that were too long to load, and that file.
    qint64 skippedInRulesFile = 0;
    QString skippedInFile;
};

template <> struct PageSlotOf<trackerblocker> { static constexpr PageSlot value = PageSlot::TrackerBlocker; };

#endif // TRACKERBLOCKER_H
