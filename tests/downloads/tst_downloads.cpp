/*
 * Checks the Downloads page's helpers: size text from formatSize, the tab-separated lines of
 * downloads::fileInformation, the SHA1 from fileSha1, and the buttonClicked signal from
 * TorrentViewDelegate::editorEvent. Each _data slot fills a table of rows, and Qt Test runs the
 * matching slot once per row, reading the columns with QFETCH. The file tests work on a
 * QTemporaryDir, which is deleted with its contents when the test returns. The digest test
 * compares against the system's sha1sum, and the delegate test counts signals with a QSignalSpy.
 */
#include <QMouseEvent>
#include <QProcess>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>

#include "downloads/downloads.h"

// The Downloads page's own parts: sizes, file information and the button column's clicks.
class tst_Downloads : public QObject
{
    Q_OBJECT

private slots:
    void formatSize_data();
    void formatSize();
    void fileInformation_data();
    void fileInformation();
    void digestOfAFileOverTwoGiB();
    void buttonColumnReleases_data();
    void buttonColumnReleases();
};

void tst_Downloads::formatSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-1) << "-1 B";
    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1024") << qint64(1024) << "1.00 KB";
    // 1048575 is one byte short of 1048576, and 1048575 / 1024 = 1023.999…, which prints as
    // 1024.00 with two decimals; the unit stays KB, so the unit must come from comparing the byte
    // count, not from the rounded figure.
    QTest::newRow("unit by count, not by rounding") << qint64(1048575) << "1024.00 KB";
    QTest::newRow("1048576") << qint64(1048576) << "1.00 MB";
    // 1610612736 = 1.5 × 1073741824.
    QTest::newRow("1.5 GB") << qint64(1610612736) << "1.50 GB";
    // 1099511627776 does not fit in an int, so Q_INT64_C gives the literal a 64-bit type.
    QTest::newRow("1099511627776") << Q_INT64_C(1099511627776) << "1.00 TB";
}

void tst_Downloads::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(::formatSize(bytes), text);
}

void tst_Downloads::fileInformation_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("known file") << "hello.txt" << QByteArray("hello world\n") << true
                                << QStringList{"Name:\thello.txt", "Size:\t12 B", "Mime Type:\ttext/plain",
                                               "SHA1:\t22596363b3de40b06f981fb85d82312e8c0ed511"};
    // Known by its content, whatever the name says.
    QTest::newRow("content decides") << "picture" << QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") << true
                                     << QStringList{"Name:\tpicture", "Size:\t16 B", "Mime Type:\timage/png"};
    // Never completed: the name alone gives the type, and there is no digest.
    QTest::newRow("missing file") << "never.pdf" << QByteArray() << false
                                  << QStringList{"Name:\tnever.pdf", "Size:\t0 B", "Mime Type:\tapplication/pdf",
                                                 "Suffixes:\tpdf"};
}

void tst_Downloads::fileInformation()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    // For the missing row no file is written, so the path names a file that does not exist.
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QStringList shown = downloads::fileInformation(path).split(QLatin1Char('\n'));
    // An existing file gives seven lines, ending with the digest; a missing one gives six. The
    // path line holds the directory, not the full file path, and only the labels of the suffix and
    // description lines are checked.
    QCOMPARE(shown.size(), exists ? 7 : 6);
    QCOMPARE(shown.at(1), QStringLiteral("Path:\t") + dir.path());
    QVERIFY(shown.at(4).startsWith(QStringLiteral("Suffixes:\t")));
    QVERIFY(shown.at(5).startsWith(QStringLiteral("Description:\t")));
    for (const QString& line : lines)
        QVERIFY2(shown.contains(line), qPrintable(line + QStringLiteral(" in ") + shown.join('|')));
    if (exists)
        QVERIFY(QRegularExpression(QStringLiteral("^SHA1:\t[0-9a-f]{40}$")).match(shown.last()).hasMatch());
}

void tst_Downloads::digestOfAFileOverTwoGiB()
{
    // Sparse: no disk is used for the zeros.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 2147483648 is 2^31, one past the largest 32-bit signed int, and the extra 4096 bytes put the
    // file past it; resize fills the new space with zeros.
    QVERIFY(file.resize(Q_INT64_C(2147483648) + 4096));
    // Putting "end" in the last three bytes makes the digest depend on data beyond the 2^31 mark.
    QVERIFY(file.seek(file.size() - 3));
    file.write("end");
    file.close();

    QProcess reference;
    reference.start(QStringLiteral("/usr/bin/sha1sum"), {path});
    // The wait is 120000 ms, two minutes.
    QVERIFY(reference.waitForFinished(120000));
    // sha1sum prints the 40 hex digits first, then the file name; if it printed nothing, the size
    // check fails.
    const QByteArray expected = reference.readAllStandardOutput().left(40);
    QCOMPARE(expected.size(), 40);
    QCOMPARE(fileSha1(path), expected);
}

void tst_Downloads::buttonColumnReleases_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("eventType");
    QTest::addColumn<bool>("clicked");
    // Only a release on column 3 emits; a press there, or a release on column 0 or 4, must not.
    QTest::newRow("release on the button") << 3 << int(QEvent::MouseButtonRelease) << true;
    QTest::newRow("press on the button") << 3 << int(QEvent::MouseButtonPress) << false;
    QTest::newRow("release on the file name") << 0 << int(QEvent::MouseButtonRelease) << false;
    QTest::newRow("release on the status") << 4 << int(QEvent::MouseButtonRelease) << false;
}

void tst_Downloads::buttonColumnReleases()
{
    QFETCH(int, column);
    QFETCH(int, eventType);
    QFETCH(bool, clicked);

    QStandardItemModel model(1, 5);
    TorrentViewDelegate delegate(nullptr);
    QSignalSpy spy(&delegate, &TorrentViewDelegate::buttonClicked);
    // Wherever the press began: only the release's cell counts.
    QMouseEvent event(QEvent::Type(eventType), QPointF(4, 4), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    // The style option is empty and the delegate has no parent, so the index passed here is what
    // decides the column.
    delegate.editorEvent(&event, &model, QStyleOptionViewItem(), model.index(0, column));
    QCOMPARE(spy.count(), clicked ? 1 : 0);
    if (clicked)
        QCOMPARE(spy.first().at(0).toModelIndex(), model.index(0, column));
}

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(tst_Downloads)
#include "tst_downloads.moc"
