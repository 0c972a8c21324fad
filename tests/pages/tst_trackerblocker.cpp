/*
 * Drives the tracker blocker page through its widgets and checks what it loads, imports, exports
 * and saves, reading back rows, check states, the count in a group box title, popups and file
 * bytes. Window builds a full main window from a config text whose tracker_blocker group turns
 * blocking on and names the rules file; a [rule] array in that text lists rules that load
 * unchecked. File dialogs are answered through FileDialogs::setAnswer, and cleanup clears the
 * answer after each test. Popups appear only with the popupsOn settings and the matching
 * checkboxes on the notification page. Some tests call readRulesAhead before a page is built, to
 * cover rows prepared ahead of the window.
 */
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

#include "filter/mynetworkaccessmanager.h"
#include "notify/notification.h"
#include "notify/notify.h"
#include "pages/rulefile.h"
#include "pages/trackerblocker.h"
#include "shell/filedialogs.h"
#include "shell/mainwindow.h"
#include "inibuilder.h"
#include "modalanswerer.h"
#include "ordinaryuser.h"
#include "testwindow.h"
#include "testworkdir.h"
#include "ui_notification.h"
#include "ui_trackerblocker.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Popup {
    QString title;
    QString message;
};

// The popups the page raised since the last call, then released.
QList<Popup> takePopups(QWidget* page)
{
    // Hidden popups are skipped, and each shown one is closed once read, which is why the next
    // call returns only popups raised since; the title is trimmed, the message is not.
    QList<Popup> popups;
    for (Notify* popup : page->findChildren<Notify*>()) {
        if (popup->isHidden())
            continue;
        popups << Popup{popup->findChild<QLabel*>("title_label")->text().trimmed(),
                        popup->findChild<QLabel*>("info_label")->text()};
        popup->close();
    }
    return popups;
}

QStringList rowTexts(QTreeWidget* tree)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << tree->topLevelItem(i)->text(0);
    return texts;
}

QList<Qt::CheckState> rowStates(QTreeWidget* tree)
{
    QList<Qt::CheckState> states;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        states << tree->topLevelItem(i)->checkState(0);
    return states;
}

// The row Add just made: the one still without text.
QTreeWidgetItem* emptyRow(QTreeWidget* tree)
{
    // Returns the first row with empty text, or nullptr if none; callers use it at once, after a
    // single Add has made one such row.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0).isEmpty())
            return tree->topLevelItem(i);
    return nullptr;
}

QAction* menuAction(QTreeWidget* tree, const QString& text)
{
    // Actions are matched by their exact visible text, ellipsis included; no match gives nullptr.
    for (QAction* action : tree->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Settings text to append to a config: turns notifications on and sets notify_timeout to 0.
const char* const popupsOn = "[notify]\nnotify_enabled=true\nnotify_timeout=0\n";

} // namespace

class tst_TrackerBlocker : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void firstStart();
    void ruleFileContents_data();
    void ruleFileContents();
    void largeFileWithCrLineEnds();
    void linesTooLongToLoad();
    void switchedOffRules();
    void saveThenLoad();
    void saveFailureChangesNothing();
    void addRemoveAndSavePopups();
    void exportSelectedOrAll();
    void importKeepsExistingRows();
    void importBeforeAnyLoad();
    void popupsNeedTheMasterSwitch();
    void duplicatesRemovedOnChange();
    void switchEnablesWidgets();
    void browseLoadsFile();
    void importShedsRepeatsOfImportedRules();
    void loadedRulesDecideTheNextRequest();
    void readAheadServesOneLoadOfItsFile();
    void loadedRowsStandAsTheTreeSortsThem();
    void deeplyNestedLineLoads();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
    void savedInFolderThatTakesNoNewFile();
    void switchedOffRulesKeptWithoutRulesFile_data();
    void switchedOffRulesKeptWithoutRulesFile();

private:
    // Page and tree belong to the window TestWindow holds, so they are valid only until that
    // window is reset.
    struct Window : TestWindow {
        explicit Window(const QString& config)
            : TestWindow(config), page(findPage<trackerblocker>(window.get())),
              tree(page->ui->TrackerBlockerRules_treeWidget)
        {
        }
        trackerblocker* page;
        QTreeWidget* tree;
        // Looked up afresh on each call, since it is only needed to tick the notification
        // checkboxes.
        notification* notifications() const { return findPage<notification>(window.get()); }
    };
    static QString config(const QString& rulesFile, const QString& extra = QString())
    {
        // extra is appended as raw settings text, so it can add whole groups: config(path,
        // popupsOn) gives the tracker_blocker group followed by a [notify] group.
        return IniBuilder()
                   .group("tracker_blocker")
                   .set("block_trackers", true)
                   .set("tracker_blocker_file", rulesFile)
                   .text() +
               extra;
    }
};

void tst_TrackerBlocker::cleanup()
{
    // Runs after every test function, so a dialog answer set by one test is never seen by the
    // next.
    FileDialogs::clearAnswer();
}

void tst_TrackerBlocker::firstStart()
{
    TestWorkdir dir;
    MainWindow window;
    trackerblocker* page = findPage<trackerblocker>(&window);
    QVERIFY(page);
    // With no config, blocking starts off: the switch can be used, but the tree and Save are
    // disabled and the count title ends right after the colon.
    QVERIFY(!page->ui->BlockTrackers_checkBox->isChecked());
    QVERIFY(page->ui->BlockTrackers_checkBox->isEnabled());
    QVERIFY(!page->ui->TrackerBlockerRules_treeWidget->isEnabled());
    QVERIFY(!page->ui->TrackerBlockerSave_pushButton->isEnabled());
    QCOMPARE(page->ui->TrackerBlockerFile_lineEdit->text(), QString());
    QCOMPARE(page->ui->TrackerBlockerRules_treeWidget->topLevelItemCount(), 0);
    QCOMPARE(page->ui->NumberTrackerBlockerRules_groupBox->title(),
             QStringLiteral("Number of Tracker Blocker Rules Loaded: "));
    // The tab has its list of blocked trackers.
    QCOMPARE(page->ui->TrackerBlocker_stackedWidget->count(), 1);
}

void tst_TrackerBlocker::ruleFileContents_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("skipped");

    // rows is the order the tree shows, which is sorted, not file order: "b" then "a" in the file
    // shows as a, b.
    QTest::newRow("blank lines and white space") << QByteArray("b\n\n   \n\t\na\n") << QStringList{"a", "b"} << 0;
    QTest::newRow("surrounding spaces") << QByteArray("  spaced.com  \n\tx\t\n") << QStringList{"spaced.com", "x"}
                                        << 0;
    QTest::newRow("CR LF and CR CR LF") << QByteArray("one\r\ntwo\r\r\n") << QStringList{"one", "two"} << 0;
    // Each CR ends a line and the empty line between the two CRs is dropped, leaving three rules,
    // shown sorted.
    QTest::newRow("CR alone ends a line") << QByteArray("one\rtwo\r\rthree") << QStringList{"one", "three", "two"}
                                          << 0;
    QTest::newRow("repeats stay") << QByteArray("same\nsame\nother\n") << QStringList{"other", "same", "same"} << 0;
    // The length argument keeps the NUL inside the QByteArray; the C-string constructor would stop
    // there. Everything from the NUL to the newline is dropped.
    QTest::newRow("NUL ends the line") << QByteArray("cut\0after\nkept\n", 15) << QStringList{"cut", "kept"} << 0;
    QTest::newRow("NUL first empties it") << QByteArray("\0gone\nkept\n", 11) << QStringList{"kept"} << 0;
    QTest::newRow("no final newline") << QByteArray("^last$") << QStringList{"^last$"} << 0;
    QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9\\.example\n") << QStringList{QString::fromUtf8("café\\.example")}
                           << 0;

    // Only the text kept counts toward the limit on a line; a longer line is skipped and counted.
    const QByteArray longest(RuleFile::maxLineBytes, 'x');
    // A line of exactly maxLineBytes loads; made of x's, it sorts after "b".
    QTest::newRow("longest line, CR LF") << "a\r\n" + longest + "\r\nb\r\n" << QStringList{"a", "b", longest} << 0;
    QTest::newRow("longest line, CR") << "a\r" + longest + "\rb" << QStringList{"a", "b", longest} << 0;
    // 70000 spaces before and 70000 tabs after push the raw line far over maxLineBytes, yet it
    // loads, since only the trimmed text is measured.
    QTest::newRow("longest line, blanks around it")
        << "a\n" + QByteArray(70000, ' ') + longest + QByteArray(70000, '\t') + " \nb\n" << QStringList{"a", "b", longest}
        << 0;
    // The NUL ends the line before trailing blanks would be trimmed, so the two spaces stay:
    // maxLineBytes - 2 x's plus two spaces, exactly maxLineBytes, which still loads.
    QTest::newRow("longest line, blanks before a NUL")
        << "a\n" + longest.left(RuleFile::maxLineBytes - 2) + QByteArray("  \0tail\n", 8) + "b\n"
        << QStringList{"a", "b", longest.left(RuleFile::maxLineBytes - 2) + "  "} << 0;
    // The first long line is maxLineBytes + 1 bytes, the second (an inner space, then x, ending at
    // a CR) maxLineBytes + 2; both are skipped and counted, giving 2.
    QTest::newRow("one byte longer")
        << "a\n" + longest + "x\nb\n" + longest + " x\r" << QStringList{"a", "b"} << 2;
}

void tst_TrackerBlocker::ruleFileContents()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, rows);
    QFETCH(int, skipped);
    TestWorkdir probe; // a place to write the file before the window reads it
    probe.writeFile("rules.txt", content);
    Window w(config(probe.filePath("rules.txt")));
    QCOMPARE(rowTexts(w.tree), rows);
    // No [rule] array is given, so every loaded row is checked.
    for (Qt::CheckState state : rowStates(w.tree))
        QCOMPARE(state, Qt::Checked);
    // The note in parentheses appears only when a line was skipped.
    const QString note = skipped ? QStringLiteral(" (%1 line(s) skipped: longer than 1 MiB)").arg(skipped) : QString();
    QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
             "Number of Tracker Blocker Rules Loaded: " + QString::number(rows.size()) + note);
}

// A large list with CR line ends loads whole, and Save keeps every rule of it.
void tst_TrackerBlocker::largeFileWithCrLineEnds()
{
    QByteArray content;
    QStringList rules;
    for (int i = 0; i < 50000; ++i) {
        // Zero-padding to five digits makes 00000 to 49999 already sorted, so the tree order
        // equals the file order.
        rules << QStringLiteral("^(.+\\.)?tracker%1\\.example$").arg(i, 5, 10, QLatin1Char('0'));
        content += rules.last().toLatin1() + '\r';
    }
    // The whole file is longer than one allowed line, so a reader that did not split at CR would
    // skip it all as one overlong line.
    QVERIFY(content.size() > RuleFile::maxLineBytes);
    TestWorkdir probe;
    probe.writeFile("rules.txt", content);
    Window w(config(probe.filePath("rules.txt")));
    QCOMPARE(rowTexts(w.tree), rules);
    QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
             QStringLiteral("Number of Tracker Blocker Rules Loaded: 50000"));
    w.page->ui->TrackerBlockerSave_pushButton->click();
    // Save writes every rule followed by CR LF, whatever line ends the file had.
    QCOMPARE(probe.readFile("rules.txt"), (rules.join("\r\n") + "\r\n").toLatin1());
}

// Lines too long to load are said, and Save writes over them only when the user agrees.
void tst_TrackerBlocker::linesTooLongToLoad()
{
    const QByteArray tooLong(RuleFile::maxLineBytes + 1, 'x');
    const QByteArray content = "a\n" + tooLong + "\nb\n";
    TestWorkdir probe;
    probe.writeFile("rules.txt", content);
    probe.writeFile("other.txt", "c\n");
    probe.writeFile("more.txt", "d\n" + tooLong + "\n");
    Window w(config(probe.filePath("rules.txt"), popupsOn));
    QCOMPARE(rowTexts(w.tree), (QStringList{"a", "b"}));
    QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
             QStringLiteral("Number of Tracker Blocker Rules Loaded: 2 (1 line(s) skipped: longer than 1 MiB)"));

    // The lambda captures answer by reference, so changing it later redirects the next dialog.
    QString answer = probe.filePath("more.txt");
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return answer; });
    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    QCOMPARE(takePopups(w.page).value(0).message,
             QStringLiteral("Imported 1 new tracker blocker rule(s) ... (1 line(s) skipped: longer than 1 MiB)"));

    {
        // Cancelling the Save Changes question leaves the file as it was, checked byte for byte
        // after this block.
        ModalAnswerer cancel(ModalAnswerer::clickStandardButton(QMessageBox::Cancel));
        w.page->ui->TrackerBlockerSave_pushButton->click();
        QVERIFY(cancel.answered());
        QCOMPARE(cancel.seenTitle(), QStringLiteral("Save Changes"));
        QVERIFY2(cancel.seenText().startsWith("1 line(s) of the rules file " + probe.filePath("rules.txt")),
                 qPrintable(cancel.seenText()));
    }
    QVERIFY(probe.readFile("rules.txt") == content);
    {
        ModalAnswerer save(ModalAnswerer::clickStandardButton(QMessageBox::Save));
        w.page->ui->TrackerBlockerSave_pushButton->click();
        QVERIFY(save.answered());
    }
    // After the save the overlong line is gone and the imported d is kept: a, b, d.
    QCOMPARE(probe.readFile("rules.txt"), QByteArray("a\r\nb\r\nd\r\n"));

    // Nothing left unloaded in the file now, nor in a file without such lines: no question.
    ModalAnswerer none(ModalAnswerer::closeWidget(), 500);
    w.page->ui->TrackerBlockerSave_pushButton->click();
    answer = probe.filePath("other.txt");
    // Browse loads other.txt through the same answer, replacing the rows before the next save.
    w.page->ui->TrackerBlockerFile_pushButton->click();
    w.page->ui->TrackerBlockerSave_pushButton->click();
    QVERIFY(!none.answered());
    QCOMPARE(probe.readFile("other.txt"), QByteArray("c\r\n"));
}

void tst_TrackerBlocker::switchedOffRules()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "Tracker\ntracker\nads\n");
    // Only lowercase "tracker" is switched off; "Tracker" stays checked, so the match is
    // case-sensitive.
    Window w(config(probe.filePath("rules.txt"), "[rule]\nsize=1\n1\\rule=tracker\n"));
    // Capital "T" sorts before lowercase "a" in this order.
    QCOMPARE(rowTexts(w.tree), (QStringList{"Tracker", "ads", "tracker"}));
    QCOMPARE(rowStates(w.tree), (QList<Qt::CheckState>{Qt::Checked, Qt::Checked, Qt::Unchecked}));

    // At exit the unchecked rows are written back, in row order.
    w.tree->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    // Resetting the window is the exit that writes the settings, which are then read back from
    // config.ini.
    w.window.reset();
    QSettings stored("config.ini", QSettings::IniFormat);
    // Two entries: "ads", unchecked above, then "tracker", in the order the rows stand.
    QCOMPARE(stored.beginReadArray("rule"), 2);
    stored.setArrayIndex(0);
    QCOMPARE(stored.value("rule").toString(), QStringLiteral("ads"));
    stored.setArrayIndex(1);
    QCOMPARE(stored.value("rule").toString(), QStringLiteral("tracker"));
    stored.endArray();
    QCOMPARE(stored.value("tracker_blocker/block_trackers").toBool(), true);
    QCOMPARE(stored.value("tracker_blocker/tracker_blocker_file").toString(), probe.filePath("rules.txt"));
}

void tst_TrackerBlocker::saveThenLoad()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "zeta\nalpha\n");
    {
        // The window lives in its own block, so it is gone before the file is read and a second
        // window loads it.
        Window w(config(probe.filePath("rules.txt")));
        menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
        emptyRow(w.tree)->setText(0, QString::fromUtf8("ünï\\.code"));
        menuAction(w.tree, "Add tracker blocker rule ...")->trigger(); // stays empty: never written
        w.page->ui->TrackerBlockerSave_pushButton->click();
        QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
                 QStringLiteral("Number of Tracker Blocking Rules Loaded: 4"));
    }
    // Every rule followed by CR LF, as UTF-8; ASCII rules byte for byte.
    const QByteArray written = probe.readFile("rules.txt");
    QVERIFY(written.endsWith("\r\n"));
    // Three CR LF pairs for three rules, zeta, alpha and the added one; the empty row adds none.
    QCOMPARE(written.count("\r\n"), 3);
    QVERIFY(written.contains("alpha\r\n"));
    // The added rule is written as UTF-8 bytes.
    QVERIFY(written.contains("\xc3\xbcn\xc3\xaf\\.code\r\n"));

    Window again(config(probe.filePath("rules.txt")));
    // On reload the two ASCII rules sort before the non-ASCII one.
    QCOMPARE(rowTexts(again.tree), (QStringList{"alpha", "zeta", QString::fromUtf8("ünï\\.code")}));
}

void tst_TrackerBlocker::saveFailureChangesNothing()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "one\ntwo\n");
    Window w(config(probe.filePath("rules.txt"), popupsOn));
    w.notifications()->ui->notifyTrackerBlockerAdded_checkBox->setChecked(true);
    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();

    // Three paths where a save cannot write: empty, inside folders that do not exist, and the work
    // folder itself.
    for (const QString& path : {QString(), probe.filePath("missing/dir/rules.txt"), probe.path()}) {
        w.page->ui->TrackerBlockerFile_lineEdit->setText(path);
        w.page->ui->TrackerBlockerSave_pushButton->click();
        // The title still shows the two loaded rules, and no popup is raised for the row that was
        // added.
        QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
                 QStringLiteral("Number of Tracker Blocker Rules Loaded: 2"));
        QVERIFY(takePopups(w.page).isEmpty());
    }
    // The file still has its LF endings, which any save would have turned into CR LF.
    QCOMPARE(probe.readFile("rules.txt"), QByteArray("one\ntwo\n"));

    // The failed save still reset the counters: a good save reports no addition.
    w.page->ui->TrackerBlockerFile_lineEdit->setText(probe.filePath("rules.txt"));
    w.page->ui->TrackerBlockerSave_pushButton->click();
    QVERIFY(takePopups(w.page).isEmpty());
}

void tst_TrackerBlocker::addRemoveAndSavePopups()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "a\nb\nc\n");
    Window w(config(probe.filePath("rules.txt"), popupsOn));
    w.notifications()->ui->notifyTrackerBlockerAdded_checkBox->setChecked(true);
    w.notifications()->ui->notifyTrackerBlockerRemoved_checkBox->setChecked(true);

    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
    QTreeWidgetItem* added = emptyRow(w.tree);
    QVERIFY(added);
    // A row made by Add is editable and starts checked.
    QVERIFY(added->flags() & Qt::ItemIsEditable);
    QCOMPARE(added->checkState(0), Qt::Checked);
    added->setText(0, "d");

    // Selection is cleared first, so Remove acts only on rows 0 and 1.
    w.tree->clearSelection();
    w.tree->topLevelItem(0)->setSelected(true);
    w.tree->topLevelItem(1)->setSelected(true);
    menuAction(w.tree, "Remove tracker blocker rule ...")->trigger();
    // Three loaded plus one added, minus two removed, leaves two.
    QCOMPARE(w.tree->topLevelItemCount(), 2);

    w.page->ui->TrackerBlockerSave_pushButton->click();
    const QList<Popup> popups = takePopups(w.page);
    QCOMPARE(popups.size(), 2);
    QStringList seen;
    for (const Popup& p : popups)
        seen << p.title + " | " + p.message;
    // One popup for each kind; their order is not fixed, hence the sort before comparing.
    seen.sort();
    QCOMPARE(seen, (QStringList{"Added New Tracker Blocker Rule(s) | Added 1 new tracker blocker rule(s) ...",
                                "Removed Tracker Blocker Rule(s) | Removed 2 tracker blocker rule(s) ..."}));

    // Counted again from zero after a save.
    w.page->ui->TrackerBlockerSave_pushButton->click();
    QVERIFY(takePopups(w.page).isEmpty());
}

void tst_TrackerBlocker::exportSelectedOrAll()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "a\nb\nc\n");
    Window w(config(probe.filePath("rules.txt"), popupsOn));
    QString target = probe.filePath("export.txt");
    FileDialogs::Request asked{};
    // asked keeps the last request, so the dialog's kind, caption, filter and folder can be
    // checked.
    FileDialogs::setAnswer([&](const FileDialogs::Request& r) {
        asked = r;
        return target;
    });

    w.tree->topLevelItem(0)->setSelected(true);
    w.tree->topLevelItem(2)->setSelected(true);
    w.page->ui->TrackerBlockerExportRules_pushButton->click();
    QCOMPARE(asked.kind, FileDialogs::Kind::SaveFileName);
    QCOMPARE(asked.caption, QStringLiteral("Save File"));
    QCOMPARE(asked.filter, QStringLiteral("Text (*.txt);; Any (*.*)"));
    QCOMPARE(asked.directory, QDir::currentPath());
    // Only the selected rows a and c are written, in row order, each followed by CR LF.
    QCOMPARE(probe.readFile("export.txt"), QByteArray("a\r\nc\r\n"));
    QVERIFY(w.tree->selectedItems().isEmpty());
    QList<Popup> popups = takePopups(w.page);
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups[0].title, QStringLiteral("Exported Tracker Blocker Rule(s)"));
    QCOMPARE(popups[0].message, QStringLiteral("Exported 2 tracker blocker rule(s) ..."));

    // The first export cleared the selection, so this one writes all three rows.
    target = probe.filePath("all.txt");
    w.page->ui->TrackerBlockerExportRules_pushButton->click();
    QCOMPARE(probe.readFile("all.txt"), QByteArray("a\r\nb\r\nc\r\n"));
    QCOMPARE(takePopups(w.page).value(0).message, QStringLiteral("Exported 3 tracker blocker rule(s) ..."));

    // Cancelled: nothing written, nothing said.
    target.clear();
    w.page->ui->TrackerBlockerExportRules_pushButton->click();
    QVERIFY(takePopups(w.page).isEmpty());
}

void tst_TrackerBlocker::importKeepsExistingRows()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "a\nb\n");
    probe.writeFile("more.txt", "b\n  a \n");
    Window w(config(probe.filePath("rules.txt"), popupsOn));
    // Row 1 is "b"; switching it off must survive the import below.
    w.tree->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    // Lets queued events from the check change run before the import.
    QCoreApplication::processEvents();
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return probe.filePath("more.txt"); });

    // more.txt holds "b" and "  a ", which trims to "a"; both are already listed, so nothing is
    // added, "b" stays unchecked and no popup appears.
    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    QCOMPARE(rowTexts(w.tree), (QStringList{"a", "b"}));
    QCOMPARE(rowStates(w.tree), (QList<Qt::CheckState>{Qt::Checked, Qt::Unchecked}));
    QVERIFY(takePopups(w.page).isEmpty());

    probe.writeFile("more.txt", "c\na\n");
    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    // QTRY_COMPARE keeps processing events until the rows match, so the list may settle after the
    // click returns.
    QTRY_COMPARE(rowTexts(w.tree), (QStringList{"a", "b", "c"}));
    QTreeWidgetItem* imported = w.tree->findItems("c", Qt::MatchExactly).value(0);
    // Imported rows are not editable, while a row made by Add is.
    QVERIFY(!(imported->flags() & Qt::ItemIsEditable));
    QCOMPARE(takePopups(w.page).value(0).message, QStringLiteral("Imported 1 new tracker blocker rule(s) ..."));
}

void tst_TrackerBlocker::importBeforeAnyLoad()
{
    TestWorkdir probe;
    probe.writeFile("more.txt", "x\nx\ny\n");
    // absent.txt is never written, so no rules file has been loaded when the import runs.
    Window w(config(probe.filePath("absent.txt"), popupsOn));
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return probe.filePath("more.txt"); });
    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    // No rules file was loaded, so nothing removes duplicates yet (nor sorted the list ascending).
    QStringList texts = rowTexts(w.tree);
    // Sorted here, since the tree's own order is not the point of this test.
    texts.sort();
    QCOMPARE(texts, (QStringList{"x", "x", "y"}));
    const QList<Popup> popups = takePopups(w.page);
    QCOMPARE(popups.value(0).title, QStringLiteral("Imported Tracker Blocker Rule(s)"));
    // The repeated "x" counts too: three rules, three added.
    QCOMPARE(popups.value(0).message, QStringLiteral("Imported 3 new tracker blocker rule(s) ..."));
}

void tst_TrackerBlocker::popupsNeedTheMasterSwitch()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "a\n");
    probe.writeFile("more.txt", "z\n");
    // The per-kind box is ticked, but notify_enabled is false, so no popup may appear.
    Window w(config(probe.filePath("rules.txt"), "[notify]\nnotify_enabled=false\n"));
    w.notifications()->ui->notifyTrackerBlockerAdded_checkBox->setChecked(true);
    // Save dialogs get out.txt and open dialogs get more.txt, so import and export each get a file
    // of the right kind.
    FileDialogs::setAnswer([&](const FileDialogs::Request& r) {
        return r.kind == FileDialogs::Kind::SaveFileName ? probe.filePath("out.txt") : probe.filePath("more.txt");
    });
    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    w.page->ui->TrackerBlockerExportRules_pushButton->click();
    w.page->ui->TrackerBlockerSave_pushButton->click();
    QVERIFY(takePopups(w.page).isEmpty());
    // out.txt having content shows the export ran, so the missing popups are not because nothing
    // happened.
    QVERIFY(!probe.readFile("out.txt").isEmpty());
}

void tst_TrackerBlocker::duplicatesRemovedOnChange()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "dup\ndup\ndup\nother\n");
    Window w(config(probe.filePath("rules.txt")));
    // All three "dup" lines load; repeats are kept at load time.
    QCOMPARE(w.tree->topLevelItemCount(), 4);

    // Toggling one copy leaves only the first row of that text.
    QTreeWidgetItem* first = w.tree->topLevelItem(0);
    // Row 2 is the third "dup"; changing it removes every later repeat of that text, not just this
    // one.
    w.tree->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    QTRY_COMPARE(rowTexts(w.tree), (QStringList{"dup", "other"}));
    // The surviving row is the very first item object, not a new one.
    QCOMPARE(w.tree->topLevelItem(0), first);

    // Editing a later row into an earlier row's text drops the later one.
    w.tree->topLevelItem(1)->setText(0, "dup");
    QTRY_COMPARE(w.tree->topLevelItemCount(), 1);
    QCOMPARE(w.tree->topLevelItem(0), first);

    // An added row takes part only once its text is committed.
    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
    QCoreApplication::processEvents();
    // The two new rows are both empty and so equal, yet neither is removed: one row plus two gives
    // three.
    QCOMPARE(w.tree->topLevelItemCount(), 3);
}

void tst_TrackerBlocker::switchEnablesWidgets()
{
    TestWorkdir dir;
    MainWindow window;
    trackerblocker* page = findPage<trackerblocker>(&window);
    QSignalSpy switched(page, SIGNAL(trackerBlockerDisabled(bool)));
    const QList<QWidget*> ruleWidgets{page->ui->TrackerBlockerRules_treeWidget, page->ui->TrackerBlockerExportRules_pushButton,
                                      page->ui->TrackerBlockerFile_lineEdit,    page->ui->TrackerBlockerFile_pushButton,
                                      page->ui->TrackerBlockerImportRules_pushButton, page->ui->TrackerBlockerSave_pushButton};
    // Blocking starts off on a first start, so this click turns it on.
    page->ui->BlockTrackers_checkBox->click();
    for (QWidget* widget : ruleWidgets)
        QVERIFY(widget->isEnabled());
    // The first emission carries true.
    QCOMPARE(switched.takeFirst().value(0).toBool(), true);
    page->ui->BlockTrackers_checkBox->click();
    for (QWidget* widget : ruleWidgets)
        QVERIFY(!widget->isEnabled());
    // The group of blocked trackers stays enabled while the switch is off.
    QVERIFY(page->ui->BlockedTrackers_groupBox->isEnabled());
    QCOMPARE(switched.takeFirst().value(0).toBool(), false);
}

void tst_TrackerBlocker::browseLoadsFile()
{
    TestWorkdir probe;
    probe.writeFile("other.txt", "q\np\n");
    // No rules file is named, and "q" is switched off.
    Window w(config(QString(), "[rule]\nsize=1\n1\\rule=q\n"));
    FileDialogs::Request asked{};
    FileDialogs::setAnswer([&](const FileDialogs::Request& r) {
        asked = r;
        return probe.filePath("other.txt");
    });
    w.page->ui->TrackerBlockerFile_pushButton->click();
    QCOMPARE(asked.kind, FileDialogs::Kind::OpenFileName);
    QCOMPARE(asked.caption, QStringLiteral("Open File"));
    QCOMPARE(w.page->ui->TrackerBlockerFile_lineEdit->text(), probe.filePath("other.txt"));
    // Loaded sorted as p, q, with "q" unchecked from the [rule] array.
    QCOMPARE(rowTexts(w.tree), (QStringList{"p", "q"}));
    QCOMPARE(rowStates(w.tree), (QList<Qt::CheckState>{Qt::Checked, Qt::Unchecked}));
    // After a load, duplicates made by editing are removed.
    w.tree->topLevelItem(1)->setText(0, "p");
    QTRY_COMPARE(w.tree->topLevelItemCount(), 1);
}

// As if each imported rule were added on its own: an imported text already listed keeps only its
// first row, with that row's state, and sheds the other rows of that text; a repeat within the
// file is dropped; a repeated row whose text is not imported stays.
void tst_TrackerBlocker::importShedsRepeatsOfImportedRules()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", "dup\ndup\nkept\nkept\nz\n");
    probe.writeFile("more.txt", "dup\nnew\nnew\n");
    // "dup" is switched off, so its rows load unchecked.
    Window w(config(probe.filePath("rules.txt"), QString::fromLatin1(popupsOn) + "[rule]\nsize=1\n1\\rule=dup\n"));
    QTreeWidgetItem* first = w.tree->topLevelItem(0);
    QCOMPARE(first->checkState(0), Qt::Unchecked);
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return probe.filePath("more.txt"); });

    w.page->ui->TrackerBlockerImportRules_pushButton->click();
    // Five rows before: dup, dup, kept, kept, z. Importing "dup" sheds its second row (four),
    // "new" is added once (five), and the "kept" repeats stay because "kept" is not imported.
    QCOMPARE(rowTexts(w.tree), (QStringList{"dup", "kept", "kept", "new", "z"}));
    QCOMPARE(w.tree->topLevelItem(0), first);
    QCOMPARE(first->checkState(0), Qt::Unchecked);
    // Row 3 is the imported "new", which is not editable.
    QVERIFY(!(w.tree->topLevelItem(3)->flags() & Qt::ItemIsEditable));
    // Five rows before, five after: nothing new to report.
    QVERIFY(takePopups(w.page).isEmpty());
}

// What the filter decides follows the rows of the file loaded last, with its switched-off rules.
void tst_TrackerBlocker::loadedRulesDecideTheNextRequest()
{
    TestWorkdir probe;
    probe.writeFile("first.txt", "^(.+\\.)?first\\.test$\n");
    probe.writeFile("second.txt", "^(.+\\.)?second\\.test$\n.pixel\n");
    Window w(config(probe.filePath("first.txt"), "[rule]\nsize=1\n1\\rule=.pixel\n"));
    // Asks the filter which rule of the tree matches the URL; a null string means none did.
    auto first = [&](const char* url) { return MyNetworkAccessManager::matchingTrackerRule(w.tree, QUrl(url)); };
    QCOMPARE(first("http://a.first.test/pixel"), QStringLiteral("^(.+\\.)?first\\.test$"));

    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return probe.filePath("second.txt"); });
    // Browse loads second.txt in place of first.txt's rows.
    w.page->ui->TrackerBlockerFile_pushButton->click();
    QVERIFY(first("http://a.first.test/pixel").isNull());
    QCOMPARE(first("http://a.second.test/x"), QStringLiteral("^(.+\\.)?second\\.test$"));
    // ".pixel" loaded unchecked from the [rule] array; checking it takes effect for the next
    // request without any reload.
    w.tree->findItems(".pixel", Qt::MatchExactly).value(0)->setCheckState(0, Qt::Checked);
    QCOMPARE(first("http://other.test/pixel"), QStringLiteral(".pixel"));
}

// The rows made ahead while the window is built are only for the first load, and only when they
// are of the same file and the same switched-off rules; any later load reads the file afresh.
void tst_TrackerBlocker::readAheadServesOneLoadOfItsFile()
{
    TestWorkdir probe;
    probe.writeFile("a.txt", "a1\nb1\n");
    // Another file name of another length: a config.ini rewritten within the same millisecond at
    // the same size reads as unchanged to the settings cache.
    probe.writeFile("other-b.txt", "b1\n");
    const QString a = probe.filePath("a.txt");
    const QString aOff = "[rule]\nsize=1\n1\\rule=a1\n";
    // The work folder's config names a.txt with nothing switched off, the setup the read-ahead is
    // made for.
    TestWorkdir dir(config(a));
    struct Case {
        QString fileAtLoad;
        QString rulesAtLoad;
        QStringList rows;
        QList<Qt::CheckState> states;
    };
    // First case: the same file and no switched-off rules. Second: another file. Third: the same
    // file, but "a1" switched off. Each page must show what the config says when it is built.
    const QList<Case> cases{{a, QString(), {"a1", "b1"}, {Qt::Checked, Qt::Checked}},
                            {probe.filePath("other-b.txt"), QString(), {"b1"}, {Qt::Checked}},
                            {a, aOff, {"a1", "b1"}, {Qt::Unchecked, Qt::Checked}}};
    for (const Case& c : cases) {
        // Each pass sets the config back to a.txt with nothing off before reading ahead, so only
        // the config in place when the page is built differs.
        dir.writeConfig(config(a));
        trackerblocker::readRulesAhead("config.ini");
        dir.writeConfig(config(c.fileAtLoad, c.rulesAtLoad));
        trackerblocker page;
        QTreeWidget* tree = page.ui->TrackerBlockerRules_treeWidget;
        QCOMPARE(rowTexts(tree), c.rows);
        QCOMPARE(rowStates(tree), c.states);
        // a.txt is rewritten and browsed to, and must show "a2", proving the browse reads the file
        // afresh instead of reusing rows read ahead.
        probe.writeFile("a.txt", "a2\n");
        FileDialogs::setAnswer([&](const FileDialogs::Request&) { return a; });
        page.ui->TrackerBlockerFile_pushButton->click();
        QCOMPARE(rowTexts(tree), QStringList{"a2"});
        // Restores a.txt for the next case.
        probe.writeFile("a.txt", "a1\nb1\n");
    }
}

// A loaded list stands in the order the tree's own sort gives, and stays a sorting list: the
// header re-sorts it and rows added later find their place.
void tst_TrackerBlocker::loadedRowsStandAsTheTreeSortsThem()
{
    // Includes an empty line, which neither the page nor the plain tree below turns into a row, a
    // repeated "alpha" and mixed case.
    const QStringList lines{"zeta", "Alpha", "alpha", "", "ünï", "beta", "alpha", "Zeta", "10", "9", "_x", "Beta"};
    QByteArray file;
    for (const QString& line : lines)
        file += line.toUtf8() + "\n";
    TestWorkdir probe;
    probe.writeFile("rules.txt", file);
    Window w(config(probe.filePath("rules.txt")));

    QTreeWidget plain;
    plain.setSortingEnabled(true);
    plain.sortByColumn(0, Qt::AscendingOrder);
    for (const QString& line : lines)
        if (!line.isEmpty())
            (new QTreeWidgetItem(&plain))->setText(0, line);
    // The reference order is a plain QTreeWidget sorted ascending on column 0.
    auto sameOrder = [&] { QCOMPARE(rowTexts(w.tree), rowTexts(&plain)); };

    sameOrder();
    QVERIFY(w.tree->isSortingEnabled());
    QCOMPARE(w.tree->header()->sortIndicatorSection(), 0);
    QCOMPARE(w.tree->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    for (Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder}) {
        // Setting the header's sort indicator re-sorts both trees, since sorting is enabled on
        // both.
        w.tree->header()->setSortIndicator(0, order);
        plain.header()->setSortIndicator(0, order);
        sameOrder();
    }
    auto* later = new QTreeWidgetItem;
    later->setText(0, "gamma");
    // An item added later must land where the plain tree puts the same text.
    w.tree->addTopLevelItem(later);
    (new QTreeWidgetItem(&plain))->setText(0, "gamma");
    sameOrder();
    QCOMPARE(w.tree->indexOfTopLevelItem(later), rowTexts(&plain).indexOf("gamma"));
}

// A line of 75,000 "(" is filed on the read-ahead thread like any other: it loads and never matches.
void tst_TrackerBlocker::deeplyNestedLineLoads()
{
    TestWorkdir probe;
    probe.writeFile("rules.txt", QByteArray(75000, '(') + "\npixel\n");
    TestWorkdir dir(config(probe.filePath("rules.txt")));
    // Rows are read ahead, so the deep line is handled on that thread before the page is built.
    trackerblocker::readRulesAhead("config.ini");
    trackerblocker page;
    QTreeWidget* tree = page.ui->TrackerBlockerRules_treeWidget;
    // Both lines are rows: the nested one is loaded, not skipped.
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(MyNetworkAccessManager::matchingTrackerRule(tree, QUrl("http://h.test/pixel")), QStringLiteral("pixel"));
    // A URL full of "(" does not match the nested line.
    QVERIFY(MyNetworkAccessManager::matchingTrackerRule(tree, QUrl("http://h.test/(((")).isNull());
}

void tst_TrackerBlocker::onlyRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("endless device") << "/dev/zero";
    QTest::newRow("folder") << "folder";
}

// Anything but a regular file reads as a file that cannot be opened: at start-up (read ahead),
// by Browse and by Import; nothing hangs and the rows stay as they were.
void tst_TrackerBlocker::onlyRegularFilesAreRead()
{
    QFETCH(QString, kind);
    TestWorkdir probe;
    probe.writeFile("rules.txt", "kept\n");
    // For the device kind the path is the row's own text.
    QString path = kind;
    if (kind == "pipe") {
        path = probe.filePath("pipe");
        // The pipe is made with owner read and write only.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "folder") {
        path = probe.filePath("folder");
        QVERIFY(QDir().mkpath(path));
    }

    TestWorkdir dir(config(path, popupsOn));
    trackerblocker::readRulesAhead("config.ini");
    {
        MainWindow window;
        trackerblocker* page = findPage<trackerblocker>(&window);
        QTreeWidget* tree = page->ui->TrackerBlockerRules_treeWidget;
        // Nothing is read from the special path, so there are no rows and the count title is empty
        // after the colon.
        QCOMPARE(tree->topLevelItemCount(), 0);
        QCOMPARE(page->ui->NumberTrackerBlockerRules_groupBox->title(),
                 QStringLiteral("Number of Tracker Blocker Rules Loaded: "));

        QString answer = probe.filePath("rules.txt");
        FileDialogs::setAnswer([&](const FileDialogs::Request&) { return answer; });
        // Browse to a real file first, so there are rows that must survive the next two tries.
        page->ui->TrackerBlockerFile_pushButton->click();
        QCOMPARE(rowTexts(tree), QStringList{"kept"});
        answer = path;
        page->ui->TrackerBlockerFile_pushButton->click();
        // The line edit takes the new path even though nothing was read from it.
        QCOMPARE(page->ui->TrackerBlockerFile_lineEdit->text(), path);
        QCOMPARE(rowTexts(tree), QStringList{"kept"});
        page->ui->TrackerBlockerImportRules_pushButton->click();
        QCOMPARE(rowTexts(tree), QStringList{"kept"});
        QVERIFY(takePopups(page).isEmpty());
    }
}

// A folder where the rules file may be written but no new file made: Save and Export write the
// file in place; a new file cannot be exported there.
void tst_TrackerBlocker::savedInFolderThatTakesNoNewFile()
{
    TestWorkdir probe;
    probe.writeFile("locked/rules.txt", "one\n");
    probe.writeFile("locked/export.txt", "old\n");
    const QString locked = probe.filePath("locked");
    // Group and others alike: the ordinary user below keeps root's group.
    const QFile::Permissions enter = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                     QFile::ReadOther | QFile::ExeOther;
    const QFile::Permissions write = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                                     QFile::ReadOther | QFile::WriteOther;
    // The work folder stays writable for its owner only.
    QVERIFY(QFile::setPermissions(probe.path(), enter | QFile::WriteOwner));
    for (const char* name : {"locked/rules.txt", "locked/export.txt"})
        QVERIFY(QFile::setPermissions(probe.filePath(name), write));
    // The locked folder can be entered and listed but has no write bit, so no new file can be
    // created in it.
    QVERIFY(QFile::setPermissions(locked, enter));
    Window w(config(probe.filePath("locked/rules.txt"), popupsOn));
    QString target;
    FileDialogs::setAnswer([&](const FileDialogs::Request&) { return target; });
    menuAction(w.tree, "Add tracker blocker rule ...")->trigger();
    emptyRow(w.tree)->setText(0, "two");
    {
        // The save and exports run as the ordinary user, for whom the folder's missing write bit
        // takes effect.
        AsOrdinaryUser user;
        QVERIFY(user.ok);
        w.page->ui->TrackerBlockerSave_pushButton->click();
        target = probe.filePath("locked/export.txt");
        w.page->ui->TrackerBlockerExportRules_pushButton->click();
        target = probe.filePath("locked/new.txt");
        w.page->ui->TrackerBlockerExportRules_pushButton->click();
    }
    // Gives the owner write access to the folder again once the user block has ended.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Save rewrote the existing file in place: the loaded rule and the added one, each followed by
    // CR LF.
    QCOMPARE(probe.readFile("locked/rules.txt"), QByteArray("one\r\ntwo\r\n"));
    // Exporting over an existing file succeeded; with no selection it wrote every row.
    QCOMPARE(probe.readFile("locked/export.txt"), QByteArray("one\r\ntwo\r\n"));
    QVERIFY(!QFile::exists(probe.filePath("locked/new.txt")));
    QCOMPARE(w.page->ui->NumberTrackerBlockerRules_groupBox->title(),
             QStringLiteral("Number of Tracker Blocking Rules Loaded: 2"));
    // The save and the one export that was written, nothing for the export that was not.
    QStringList titles;
    for (const Popup& popup : takePopups(w.page))
        titles << popup.title;
    titles.sort();
    QCOMPARE(titles, (QStringList{"Added New Tracker Blocker Rule(s)", "Exported Tracker Blocker Rule(s)"}));
}

void tst_TrackerBlocker::switchedOffRulesKeptWithoutRulesFile_data()
{
    QTest::addColumn<bool>("readAhead");
    QTest::addColumn<bool>("imported"); // rows that came from elsewhere, one switched off
    // Each row covers one way the page can start without its rules file: a plain start, with rows
    // read ahead, or with rows imported during the session.
    QTest::newRow("at start-up") << false << false;
    QTest::newRow("read ahead") << true << false;
    QTest::newRow("rows imported meanwhile") << false << true;
}

// The rules file was moved away for one start: its switched-off rules are still stored at exit,
// and load switched off once it is back.
void tst_TrackerBlocker::switchedOffRulesKeptWithoutRulesFile()
{
    QFETCH(bool, readAhead);
    QFETCH(bool, imported);
    TestWorkdir probe;
    probe.writeFile("more.txt", "other\n");
    const QString rules = probe.filePath("rules.txt");
    // rules.txt does not exist yet, but two switched-off rules are stored in the config.
    TestWorkdir dir(config(rules, "[rule]\nsize=2\n1\\rule=off1\n2\\rule=off2\n"));
    if (readAhead)
        trackerblocker::readRulesAhead("config.ini");
    {
        MainWindow window;
        trackerblocker* page = findPage<trackerblocker>(&window);
        // No rules file, so no rows, whether or not they were read ahead.
        QCOMPARE(page->ui->TrackerBlockerRules_treeWidget->topLevelItemCount(), 0);
        if (imported) {
            FileDialogs::setAnswer([&](const FileDialogs::Request&) { return probe.filePath("more.txt"); });
            page->ui->TrackerBlockerImportRules_pushButton->click();
            // The imported "other" is switched off too, so the stored list gains a rule the file
            // never had.
            page->ui->TrackerBlockerRules_treeWidget->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        }
    }
    // The first window was destroyed at the end of the block, writing its settings; only now does
    // the rules file appear.
    probe.writeFile("rules.txt", "off1\non\noff2\n");
    MainWindow again;
    QTreeWidget* tree = findPage<trackerblocker>(&again)->ui->TrackerBlockerRules_treeWidget;
    QCOMPARE(rowTexts(tree), (QStringList{"off1", "off2", "on"}));
    // Sorted off1, off2, on: both stored rules load unchecked and "on" loads checked.
    QCOMPARE(rowStates(tree), (QList<Qt::CheckState>{Qt::Unchecked, Qt::Unchecked, Qt::Checked}));
}

QTEST_MAIN(tst_TrackerBlocker)
#include "tst_trackerblocker.moc"

