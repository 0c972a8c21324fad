// Leaving a page that got a Yes for its self-signed image while it adds a self-signed image every
// 20 ms, each over a connection of its own: the longest pass of the GUI thread from the leave
// until the next page has shown and half a second more (goal: at most 100 ms), over five runs.
// Run headless:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_tls
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <algorithm>

#include "browser/mywebview.h"
#include "httpserver.h"
#include "inibuilder.h"
#include "testcertificates.h"
#include "testwindow.h"

namespace {

// The longest time between two turns of the GUI thread's event loop while it runs.
class PassWatch : public QObject
{
public:
    PassWatch()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start()
    {
        longest = 0;
        clock.start();
        last = 0;
        timer.start(1);
    }
    double stop()
    {
        timer.stop();
        return longest / 1e6;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

} // namespace

class bench_Tls : public QObject
{
    Q_OBJECT

private slots:
    void leavingTrustedPage();
};

void bench_Tls::leavingTrustedPage()
{
    QVERIFY(TestCertificates::ensure());
    TestCertificates::trustCa();
    // Both sites serve from threads of their own, whatever the window is doing.
    HttpServer untrusted(HttpServer::Https, HttpServer::OwnThread);
    untrusted.useUntrustedCertificate(true);
    QVERIFY(untrusted.start());
    HttpServer secure(HttpServer::Https, HttpServer::OwnThread);
    QVERIFY(secure.start());
    untrusted.setPixel("/pixel.png");
    Response pixel = untrusted.response("/pixel.png");
    // Each image ends its connection: the next one shakes hands anew.
    pixel.framing = Response::UntilClose;
    untrusted.setResponder([pixel](const RecordedRequest&) -> std::optional<Response> { return pixel; });
    const QByteArray image = untrusted.url("/i").toEncoded();
    secure.setPage("/adding", "<html><head><title>adding</title></head><body><img src='" + image +
                                  "-0.png'><script>var n = 0; setInterval(function() { var i = new Image(); "
                                  "i.src = '" + image + "-' + (++n) + '.png'; document.body.appendChild(i); }, 20);"
                                  "</script></body></html>");
    secure.setPage("/next", "<html><head><title>next</title></head><body>next</body></html>");

    QList<double> passes;
    for (int run = 0; run < 5; ++run) {
        TestWindow w(IniBuilder().group("general_settings").set("auto_load_images", true).set("javascript", true));
        w.window->show();
        QTimer yes;
        connect(&yes, &QTimer::timeout, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box->windowTitle() == QLatin1String("SSL Error!"))
                box->button(QMessageBox::Yes)->click();
        });
        yes.start(10);
        QVERIFY(w.load(secure.url("/adding")));
        // The page has been adding images for a while, each asked about and trusted.
        const int before = untrusted.requests().size();
        QTRY_VERIFY_WITH_TIMEOUT(untrusted.requests().size() >= before + 25, 30000);

        PassWatch watch;
        watch.start();
        auto* bar = w.tab->findChild<QLineEdit*>("URL_lineEdit");
        bar->setText(secure.url("/next").toString());
        QTest::keyClick(bar, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(w.tab->webView()->title(), QStringLiteral("next"), 30000);
        QTest::qWait(500);
        passes << watch.stop();
        qInfo("run %d: longest GUI pass while leaving %.1f ms", run + 1, passes.last());
    }
    std::sort(passes.begin(), passes.end());
    qInfo("Leaving a page with a trusted self-signed image that adds one every 20 ms: longest GUI pass "
          "median %.1f ms, worst %.1f ms of 5 runs (goal: at most 100 ms)",
          passes.at(passes.size() / 2), passes.last());
}

QTEST_MAIN(bench_Tls)
#include "bench_tls.moc"
