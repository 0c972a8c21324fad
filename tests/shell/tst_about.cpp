#include <GeoIP.h>

#include <QAction>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSslSocket>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QtTest>
#include <qwebkitglobal.h>

#include "modalanswerer.h"
#include "shell/dialog.h"
#include "shell/mainwindow.h"
#include "testworkdir.h"
#include "ui_dialog.h"
#include "ui_mainwindow.h"

// What the answerer read off an about box before it closed it.
struct SeenBox {
    // A QPointer becomes null when the dialog is destroyed, and closes() relies on that to show
    // that closing the box also deletes it.
    QPointer<Dialog> box;
    bool modal = false;
    QWidget* parent = nullptr;
    Qt::WindowFlags flags;
    bool logo = false;
    // The plain text of the whole edit, including the table cells, so substring checks on it do
    // not depend on where a sentence sits.
    QString text;
    QMap<QString, QString> rows;  // first cell -> second cell
};

class tst_About : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showsLoadedVersions();
    void closes_data();
    void closes();
    void everyActivationMakesANewBox();

private:
    // closes_data stores these as int, so the enum has to survive a round trip through int.
    enum Closing { ByOk, ByEscape };
    // The returned callback keeps the raw pointer, so the SeenBox must outlive the ModalAnswerer
    // that holds it.
    static ModalAnswerer::Answer readAndClose(SeenBox* seen, Closing closing);

    TestWorkdir* dir = nullptr;
    MainWindow* window = nullptr;
};

void tst_About::init()
{
    dir = new TestWorkdir;
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_About::cleanup()
{
    // The window is deleted before the work directory, so anything the window writes as it goes
    // still has a directory to land in.
    delete window;
    window = nullptr;
    delete dir;
    dir = nullptr;
}

ModalAnswerer::Answer tst_About::readAndClose(SeenBox* seen, Closing closing)
{
    return [seen, closing](QWidget* widget) {
        auto* box = qobject_cast<Dialog*>(widget);
        // A modal widget that is not a Dialog is closed without being recorded, so an unexpected
        // box cannot block the test, and the SeenBox keeps its defaults.
        if (!box) {
            widget->close();
            return;
        }
        seen->box = box;
        seen->modal = box->isModal();
        seen->parent = box->parentWidget();
        seen->flags = box->windowFlags();
        // The logo counts as present only if the label holds a non-null pixmap.
        seen->logo = !box->ui->label->pixmap(Qt::ReturnByValue).isNull();
        seen->text = box->ui->textEdit->toPlainText();

        // Only tables that are direct children of the root frame are read; a table nested inside
        // another frame is not seen.
        for (QTextFrame* frame : box->ui->textEdit->document()->rootFrame()->childFrames()) {
            auto* table = qobject_cast<QTextTable*>(frame);
            if (!table)
                continue;
            for (int row = 0; row < table->rows(); ++row) {
                // The cell text is selected from the cell's first cursor position to its last, so
                // only that cell's content is returned, without any neighbouring cells.
                const auto cellText = [&](int column) {
                    QTextTableCell cell = table->cellAt(row, column);
                    QTextCursor from = cell.firstCursorPosition();
                    from.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                    return from.selectedText();
                };
                // Rows with fewer than two columns or an empty first cell are skipped, and a
                // repeated first cell overwrites the earlier row's value in the map.
                if (table->columns() >= 2 && !cellText(0).isEmpty())
                    seen->rows.insert(cellText(0), cellText(1));
            }
        }

        // OK is pressed with a real mouse click on the button, and Escape is sent to the box
        // itself, which a dialog takes as reject.
        if (closing == ByOk)
            QTest::mouseClick(box->ui->pushButton, Qt::LeftButton);
        else
            QTest::keyClick(box, Qt::Key_Escape);
    };
}

void tst_About::showsLoadedVersions()
{
    SeenBox seen;
    ModalAnswerer answer(readAndClose(&seen, ByOk));
    QTest::keyClick(window, Qt::Key_I, Qt::ControlModifier);
    QVERIFY(answer.answered());
    QCOMPARE(answer.seenTitle(), QStringLiteral("About Brindlewick"));

    QVERIFY(seen.text.contains("This is Brindlewick Browser - 1.6.4"));
    QVERIFY(seen.text.contains("The Brindlewick Browser uses the following software components:"));
    // Each library beside the version loaded at run time.
    QCOMPARE(seen.rows.value("Qt5"), QString::fromLatin1(qVersion()));
    QCOMPARE(seen.rows.value("WebKit"), qWebKitVersion());
    QCOMPARE(seen.rows.value("OpenSSL"), QSslSocket::sslLibraryVersionString());
    QCOMPARE(seen.rows.value("GeoIP"), QString::fromLatin1(GeoIP_lib_version()));
    // Zlib is compared with a fixed version string rather than one queried at run time, unlike the
    // other libraries.
    QCOMPARE(seen.rows.value("Zlib"), QStringLiteral("1.2.8"));
    // Without this check, an empty OpenSSL row would pass the comparison above if the library
    // reported no version at all.
    QVERIFY(!QSslSocket::sslLibraryVersionString().isEmpty());

    QVERIFY(seen.logo);
    QVERIFY(seen.modal);
    QCOMPARE(seen.parent, window);
    // A title bar without window buttons.
    QVERIFY(seen.flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(seen.flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!seen.flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!seen.flags.testFlag(Qt::WindowSystemMenuHint));
}

void tst_About::closes_data()
{
    QTest::addColumn<int>("closing");
    QTest::newRow("OK") << int(ByOk);
    QTest::newRow("Escape") << int(ByEscape);
}

void tst_About::closes()
{
    QFETCH(int, closing);
    SeenBox seen;
    ModalAnswerer answer(readAndClose(&seen, Closing(closing)));
    // The menu action is triggered directly, without the shortcut, so the box must open the same
    // way from either path.
    window->ui->actionAbout_Brindlewick->trigger();
    // The slot returned: the box was closed and is gone with it.
    QVERIFY(answer.answered());
    QVERIFY(!seen.text.isEmpty());
    QCOMPARE(seen.box.data(), nullptr);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Two answerers are registered at once. Each box is expected to use up exactly one of them, in the
// order they were created.
void tst_About::everyActivationMakesANewBox()
{
    SeenBox first;
    SeenBox second;
    ModalAnswerer firstAnswer(readAndClose(&first, ByOk));
    ModalAnswerer secondAnswer(readAndClose(&second, ByEscape));
    window->ui->actionAbout_Brindlewick->trigger();
    QVERIFY(firstAnswer.answered());
    QVERIFY(!secondAnswer.answered());
    window->ui->actionAbout_Brindlewick->trigger();
    QVERIFY(secondAnswer.answered());

    QCOMPARE(second.text, first.text);
    QCOMPARE(second.rows, first.rows);
    // No Dialog is left among the window's children after both boxes close, so the boxes do not
    // pile up.
    QCOMPARE(window->findChildren<Dialog*>().size(), 0);
}

QTEST_MAIN(tst_About)
#include "tst_about.moc"
