#include <QSignalSpy>
#include <QtTest>

#include "httpserver.h"
#include "proxy/listpage.h"

// The hidden list page as its owner lets go of it.
class tst_ListPage : public QObject
{
    Q_OBJECT

private slots:
    void goneWhileLoading_data();
    void goneWhileLoading();
};

void tst_ListPage::goneWhileLoading_data()
{
    QTest::addColumn<bool>("stoppedFirst");
    QTest::newRow("deleted while its page still comes") << false;
    QTest::newRow("stopped, then deleted") << true;
}

// A page deleted while a request of its own still delivers tells nothing more: the engine's
// requests end while the page is being taken apart, and the page is no list page by then.
void tst_ListPage::goneWhileLoading()
{
    QFETCH(bool, stoppedFirst);
    HttpServer server;
    // Rows for as long as the test lasts.
    Response list;
    list.chunks << "<html><body><table>";
    for (int i = 0; i < 3000; ++i)
        list.chunks << "<tr><td>127.0.0.1</td><td>" + QByteArray::number(1000 + i) + "</td></tr>" + QByteArray(1000, ' ');
    list.chunkIntervalMs = 10;
    server.setResponse("/list", list);
    QVERIFY(server.start());

    auto* page = new ListPage;
    int told = 0, toldWhileGoing = 0;
    connect(page, &ListPage::received, this, [&](qint64) {
        ++told;
        if (!qobject_cast<ListPage*>(sender()))
            ++toldWhileGoing;
    });
    page->open(server.url("/list"));
    QTRY_VERIFY_WITH_TIMEOUT(told > 0, 30000);
    if (stoppedFirst)
        page->stop();
    delete page;
    QCOMPARE(toldWhileGoing, 0);
}

QTEST_MAIN(tst_ListPage)
#include "tst_listpage.moc"
