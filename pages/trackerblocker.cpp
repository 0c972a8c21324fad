#include "pages/trackerblocker.h"

#include <QAction>
#include <QDir>
#include <QHash>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <future>

#include "filter/rulematcher.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "pages/rulefile.h"
#include "pages/rulerow.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "shell/settingsfile.h"
#include "ui_trackerblocker.h"

namespace {
// The group "tracker_blocker", and the top-level array of switched-off rules.
const char* const group = "tracker_blocker";
const char* const blockTrackersKey = "block_trackers";
const char* const rulesFileKey = "tracker_blocker_file";
const char* const ruleArray = "rule";
const char* const ruleKey = "rule";

// Counts for the popups, shared by every page of the program as the rules file is.
int rulesBeforeImportCount = 0; // rows just before the latest Import: its popup counts the rows it added
int addedRulesCount = 0;        // Adds since the last Save, for Save's "Added" popup
int removedRulesCount = 0;      // rows removed since the last Save, for Save's "Removed" popup

const char* const fileFilter = "Text (*.txt);; Any (*.*)";

// Said after a count of rules when some lines of the file were too long to be rules.
QString skippedNote(qint64 skipped)
{
    if (skipped == 0)
        return QString();
    return QStringLiteral(" (%1 line(s) skipped: longer than 1 MiB)").arg(skipped);
}

// The rules that the settings switch off.
QSet<QString> switchedOffRules(QSettings& settings)
{
    QSet<QString> texts;
    const int count = settings.beginReadArray(ruleArray);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        texts.insert(settings.value(ruleKey).toString());
    }
    settings.endArray();
    return texts;
}

// A rules file made into rows, on any thread: the rows in the order an ascending tree sorts
// them, ranked, and the filter's filing of their patterns. Rows not taken are deleted with it.
struct LoadedRules {
    LoadedRules() = default;
    LoadedRules(LoadedRules&&) = default;
    LoadedRules& operator=(LoadedRules&&) = default;
    ~LoadedRules() { qDeleteAll(rows); }

    bool ok = false;
    QString path;
    qint64 skipped = 0; // lines too long to be rules
    QSet<QString> switchedOff;
    QList<QTreeWidgetItem*> rows;
    std::unique_ptr<RuleMatcher::Filing> filing;
};

LoadedRules loadRules(const QString& path, const QSet<QString>& switchedOff, const RuleRow::Ranking& rank)
{
    LoadedRules loaded;
    loaded.path = path;
    loaded.switchedOff = switchedOff;
    QStringList read;
    loaded.ok = RuleFile::read(path, &read, &loaded.skipped);
    if (!loaded.ok)
        return loaded;
    // Shared by three threads: read-only from here on, so that nothing detaches it.
    const QStringList lines = std::move(read);
    // The filing, the ranking and the rows at once, each on its own thread.
    loaded.filing.reset(new RuleMatcher::Filing(lines, RuleMatcher::ByFirstCharacter));
    std::future<std::vector<int>> ranks = std::async(std::launch::async, [lines, &rank] { return rank(lines); });
    QVector<QTreeWidgetItem*> made;
    made.reserve(lines.size());
    for (const QString& line : lines)
        made << new RuleRow(line, switchedOff.contains(line) ? Qt::Unchecked : Qt::Checked);
    const std::vector<int> byLine = ranks.get();
    const std::vector<int> order = RuleRow::ascending(byLine);
    std::vector<int> byRow;
    byRow.reserve(order.size());
    loaded.rows.reserve(int(order.size()));
    for (const int line : order) {
        loaded.rows << made[line];
        byRow.push_back(byLine[size_t(line)]);
    }
    RuleRow::setRanks(loaded.rows, byRow);
    loaded.filing->setRowOrder(order);
    return loaded;
}

// The rules file read on a worker thread while the window is still being built (started by the
// main window before it makes the page), so that the page's first load only takes the rows. Taken, and so
// emptied, by the next page's first load; a future that is not valid means nothing is read ahead.
std::future<LoadedRules>& readAhead()
{
    static std::future<LoadedRules> slot;
    return slot;
}

// The rules of `path` as read ahead, when they were of this file and these settings.
LoadedRules takeReadAhead(const QString& path, const QSet<QString>& switchedOff)
{
    std::future<LoadedRules>& ahead = readAhead();
    if (!ahead.valid())
        return LoadedRules();
    LoadedRules loaded = ahead.get();
    if (loaded.path != path || loaded.switchedOff != switchedOff)
        return LoadedRules();
    return loaded;
}
} // namespace

void trackerblocker::readRulesAhead(const QString& settingsFile)
{
    SettingsFile settings(settingsFile);
    readRulesAhead(settings);
}

void trackerblocker::readRulesAhead(QSettings& settings)
{
    settings.beginGroup(group);
    const QString path = settings.value(rulesFileKey).toString();
    settings.endGroup();
    std::future<LoadedRules>& ahead = readAhead();
    if (ahead.valid())
        ahead.get();
    if (path.isEmpty())
        return;
    // The settings are read here, not on the worker, so the worker never reads a file being written.
    ahead = std::async(std::launch::async, [path, switchedOff = switchedOffRules(settings),
                                            rank = RuleRow::ranking()] { return loadRules(path, switchedOff, rank); });
}

trackerblocker::trackerblocker(QWidget* parent)
    : QWidget(parent), ui(new Ui_trackerblocker), configFile(configFileName), pageSettings(parent),
      mainWindow(nullptr)
{
    ui->setupUi(this);
    loadSettings();
    loadTrackerBlockerRules();

    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* add = new QAction(QStringLiteral("Add tracker blocker rule ..."), tree);
    auto* remove = new QAction(QStringLiteral("Remove tracker blocker rule ..."), tree);
    tree->addAction(add);
    tree->addAction(remove);
    connect(add, &QAction::triggered, this, &trackerblocker::addTrackerBlocker);
    connect(remove, &QAction::triggered, this, &trackerblocker::removeTrackerBlocker);
}

trackerblocker::~trackerblocker()
{
    if (pageSettings.takesWrites())
        saveSettings();
    delete ui;
}

void trackerblocker::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

QList<QTreeWidgetItem*> trackerblocker::rows() const
{
    QList<QTreeWidgetItem*> items;
    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        items << tree->topLevelItem(i);
    return items;
}

void trackerblocker::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    const bool blocking = readSwitch(settings, blockTrackersKey);
    ui->BlockTrackers_checkBox->setChecked(blocking);
    // Also when the box was already in that state, so the rule widgets' enabling is right.
    on_BlockTrackers_checkBox_toggled(blocking);
    ui->TrackerBlockerFile_lineEdit->setText(settings.value(rulesFileKey).toString());
    settings.endGroup();
}

void trackerblocker::saveSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(group);
    settings.setValue(blockTrackersKey, ui->BlockTrackers_checkBox->isChecked());
    settings.setValue(rulesFileKey, ui->TrackerBlockerFile_lineEdit->text());
    settings.endGroup();

    if (!rulesFileLoaded)
        return;
    settings.remove(ruleArray);
    settings.beginWriteArray(ruleArray);
    int entry = 0;
    for (QTreeWidgetItem* row : rows()) {
        if (row->checkState(0) == Qt::Unchecked) {
            settings.setArrayIndex(entry++);
            settings.setValue(ruleKey, row->text(0));
        }
    }
    settings.endArray();
}

void trackerblocker::loadTrackerBlockerRules()
{
    const QString path = ui->TrackerBlockerFile_lineEdit->text();
    const QSet<QString> switchedOff = switchedOffRules(*pageSettings);
    LoadedRules loaded = takeReadAhead(path, switchedOff);
    if (loaded.path.isNull())
        loaded = loadRules(path, switchedOff, RuleRow::ranking());
    if (!loaded.ok)
        return;

    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    RuleMatcher::of(tree, RuleMatcher::ByFirstCharacter)->prepare(std::move(*loaded.filing));
    disconnect(tree, &QTreeWidget::itemChanged, this, &trackerblocker::trackerBlockerChanged);
    pendingDuplicates.clear();
    tree->clear();
    tree->sortByColumn(0, Qt::AscendingOrder);

    // Added at once, already in the order an ascending sort gives: a sorting tree would insert
    // them one by one, and switching its sorting back on would sort them all again. So it is
    // switched on with no column to sort by, and the column is put back quietly.
    const int count = loaded.rows.size();
    const bool sorting = tree->isSortingEnabled();
    QHeaderView* header = tree->header();
    tree->setSortingEnabled(false);
    tree->addTopLevelItems(loaded.rows);
    loaded.rows.clear();
    if (sorting) {
        header->setSortIndicator(-1, Qt::AscendingOrder);
        tree->setSortingEnabled(true);
        const QSignalBlocker quiet(header);
        header->setSortIndicator(0, Qt::AscendingOrder);
    }
    ui->NumberTrackerBlockerRules_groupBox->setTitle(QStringLiteral("Number of Tracker Blocker Rules Loaded: ") +
                                                     QString::number(count) + skippedNote(loaded.skipped));
    skippedInRulesFile = loaded.skipped;
    skippedInFile = path;
    connect(tree, &QTreeWidget::itemChanged, this, &trackerblocker::trackerBlockerChanged, Qt::UniqueConnection);
    rulesFileLoaded = true;
}

void trackerblocker::notify(const QString& title, const QString& message, PopupEvent event)
{
    if (notification* page = notification::popupsAllowed(mainWindow, event))
        (new Notify(title, message, page->popupTimeout(), this))->show();
}

bool trackerblocker::isBlockingTrackers() const
{
    return ui->BlockTrackers_checkBox->isChecked();
}

QTreeWidget* trackerblocker::rules() const
{
    return ui->TrackerBlockerRules_treeWidget;
}

QStackedWidget* trackerblocker::blockedTrackersStack() const
{
    return ui->TrackerBlocker_stackedWidget;
}

void trackerblocker::on_BlockTrackers_checkBox_toggled(bool checked)
{
    emit trackerBlockerDisabled(checked);
    for (QWidget* w : QList<QWidget*>{ui->TrackerBlockerRules_treeWidget, ui->TrackerBlockerExportRules_pushButton,
                                      ui->TrackerBlockerFile_lineEdit, ui->TrackerBlockerFile_pushButton,
                                      ui->TrackerBlockerImportRules_pushButton, ui->TrackerBlockerSave_pushButton})
        w->setEnabled(checked);
}

bool trackerblocker::mayWriteOverSkippedLines(const QString& path)
{
    if (skippedInRulesFile == 0 || path != skippedInFile)
        return true;
    QPointer<trackerblocker> self(this);
    QMessageBox question(QMessageBox::Question, QStringLiteral("Save Changes"),
                         QStringLiteral("%1 line(s) of the rules file %2 were not loaded, since each is longer than "
                                        "1 MiB. Saving writes the file without them.\n\nSave anyway?")
                             .arg(skippedInRulesFile)
                             .arg(path),
                         QMessageBox::Save | QMessageBox::Cancel, this);
    question.setTextFormat(Qt::PlainText);
    question.setDefaultButton(QMessageBox::Cancel);
    const bool save = question.exec() == QMessageBox::Save;
    return self && save;
}

void trackerblocker::on_TrackerBlockerSave_pushButton_clicked()
{
    QStringList texts;
    for (QTreeWidgetItem* row : rows())
        texts << row->text(0);

    // The lines that were too long to load are not in the rows: writing drops them from the file.
    const QString path = ui->TrackerBlockerFile_lineEdit->text();
    if (!mayWriteOverSkippedLines(path))
        return;
    if (RuleFile::write(path, texts)) {
        if (path == skippedInFile)
            skippedInRulesFile = 0;
        ui->NumberTrackerBlockerRules_groupBox->setTitle(QStringLiteral("Number of Tracker Blocking Rules Loaded: ") +
                                                         QString::number(texts.size()));
        if (addedRulesCount > 0)
            notify(QStringLiteral("Added New Tracker Blocker Rule(s)"),
                   "Added " + QString::number(addedRulesCount) + " new tracker blocker rule(s) ...",
                   PopupEvent::TrackerBlockerAdded);
        if (removedRulesCount > 0)
            notify(QStringLiteral("Removed Tracker Blocker Rule(s)"),
                   "Removed " + QString::number(removedRulesCount) + " tracker blocker rule(s) ...",
                   PopupEvent::TrackerBlockerRemoved);
    }
    addedRulesCount = 0;
    removedRulesCount = 0;
}

void trackerblocker::on_TrackerBlockerExportRules_pushButton_clicked()
{
    const QString path = FileDialogs::getSaveFileName(this, QStringLiteral("Save File"), QDir::currentPath(),
                                                      QString::fromLatin1(fileFilter));
    if (path.isEmpty())
        return;
    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    const QList<QTreeWidgetItem*> taken = tree->selectedItems().isEmpty() ? rows() : tree->selectedItems();
    QStringList texts;
    for (QTreeWidgetItem* row : taken)
        texts << row->text(0);
    if (!RuleFile::write(path, texts))
        return;
    tree->clearSelection();
    notify(QStringLiteral("Exported Tracker Blocker Rule(s)"),
           "Exported " + QString::number(texts.size()) + " tracker blocker rule(s) ...", PopupEvent::Any);
}

void trackerblocker::on_TrackerBlockerImportRules_pushButton_clicked()
{
    const QString path = FileDialogs::getOpenFileName(this, QStringLiteral("Open File"), QDir::currentPath(),
                                                      QString::fromLatin1(fileFilter));
    QStringList lines;
    qint64 skipped = 0;
    if (path.isEmpty() || !RuleFile::read(path, &lines, &skipped))
        return;

    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    rulesBeforeImportCount = tree->topLevelItemCount();

    // Each imported rule as if added on its own: with duplicate removal on, a text already in
    // the list keeps its first row and sheds its other ones, and the new row is dropped; so is
    // a repeat within the file. The survivors are added at once.
    QHash<QString, QTreeWidgetItem*> firstRowOf;
    QHash<QString, QList<QTreeWidgetItem*>> laterRowsOf;
    if (rulesFileLoaded) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = tree->topLevelItem(i);
            const QString text = row->text(0);
            if (firstRowOf.contains(text))
                laterRowsOf[text] << row;
            else
                firstRowOf.insert(text, row);
        }
    }
    QList<QTreeWidgetItem*> added;
    QList<QTreeWidgetItem*> shed;
    for (const QString& line : lines) {
        if (rulesFileLoaded && firstRowOf.contains(line)) {
            shed << laterRowsOf.take(line);
            continue;
        }
        auto* row = new RuleRow;
        row->setCheckState(0, Qt::Checked);
        row->setText(0, line);
        if (rulesFileLoaded)
            firstRowOf.insert(line, row);
        added << row;
    }
    tree->addTopLevelItems(added);
    for (QTreeWidgetItem* row : shed) {
        pendingDuplicates.removeAll(row);
        delete row;
    }
    // Rows found to be duplicates earlier go now, before the count is taken.
    removePendingDuplicates();
    const int count = tree->topLevelItemCount() - rulesBeforeImportCount;
    if (count > 0)
        notify(QStringLiteral("Imported Tracker Blocker Rule(s)"),
               "Imported " + QString::number(count) + " new tracker blocker rule(s) ..." + skippedNote(skipped),
               PopupEvent::Any);
}

void trackerblocker::on_TrackerBlockerFile_pushButton_clicked()
{
    const QString path = FileDialogs::getOpenFileName(this, QStringLiteral("Open File"), QDir::currentPath(),
                                                      QString::fromLatin1(fileFilter));
    if (path.isEmpty())
        return;
    ui->TrackerBlockerFile_lineEdit->setText(path);
    loadTrackerBlockerRules();
}

void trackerblocker::addTrackerBlocker()
{
    ++addedRulesCount;
    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    tree->scrollToTop();
    // Filled in before it joins the list: an empty new row is no duplicate until the user commits its text.
    auto* row = new RuleRow;
    row->setFlags(row->flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Checked);
    tree->addTopLevelItem(row);
    tree->editItem(row, 0);
}

void trackerblocker::removeTrackerBlocker()
{
    const QList<QTreeWidgetItem*> selected = ui->TrackerBlockerRules_treeWidget->selectedItems();
    for (QTreeWidgetItem* row : selected) {
        pendingDuplicates.removeAll(row);
        delete row;
        ++removedRulesCount;
    }
}

void trackerblocker::trackerBlockerChanged(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    const QString text = item->text(0);
    QTreeWidget* tree = ui->TrackerBlockerRules_treeWidget;
    bool first = true;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        if (row->text(0) != text)
            continue;
        if (first)
            first = false;
        else if (!pendingDuplicates.contains(row))
            pendingDuplicates << row;
    }
    // Never delete a row while its own change is still being carried out.
    if (!pendingDuplicates.isEmpty())
        QTimer::singleShot(0, this, &trackerblocker::removePendingDuplicates);
}

void trackerblocker::removePendingDuplicates()
{
    if (pendingDuplicates.isEmpty())
        return;
    const QList<QTreeWidgetItem*> current = rows();
    const QSet<QTreeWidgetItem*> present(current.begin(), current.end());
    const QList<QTreeWidgetItem*> doomed = pendingDuplicates;
    pendingDuplicates.clear();
    for (QTreeWidgetItem* row : doomed) {
        if (present.contains(row))
            delete row;
    }
}
