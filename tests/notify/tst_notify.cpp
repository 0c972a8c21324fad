/*
 * Tests the Notify popup itself: its countdown and self-closing, what a press does, its release,
 * its placement as a child or as a window, dragging, its masked edges, the escaping of its text
 * and the cap on how many are open. RecordingNotify reaches Notify's protected labels and
 * remaining count, and appends a Tick after each timer event to a log owned by the test, so the
 * log outlives a popup that deletes itself. Each test gets a fresh 800x600 host from
 * shownParent(), which init() and cleanup() drop. init() also resets the shared position to (0,
 * 0), so one test's drag cannot move the next test's popups.
 */
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTextDocument>
#include <QtTest>

#include "notify/notification.h"
#include "notify/notify.h"
#include "testworkdir.h"

// What the title line showed right after each countdown tick, and whether the popup was still up.
struct Tick {
    // The text of title_label, read after Notify's own timer handling has run.
    QString title;
    // isVisible() at that moment; it is false on the tick that closed the popup.
    bool visible;
};
using TickLog = QList<Tick>;

// A popup that notes every tick into a log that outlives it.
class RecordingNotify : public Notify
{
public:
    // Stores only the log pointer; the log must outlive the popup, since ticks can arrive until
    // the popup is released.
    RecordingNotify(TickLog* log, const QString& title, const QString& message, int timeout, QWidget* parent)
        : Notify(title, message, timeout, parent), log(log) {}

    // These accessors expose Notify's protected members, so tests can read the labels, the close
    // button and the seconds left.
    QLabel* titleLabel() const { return title_label; }
    QLabel* infoLabel() const { return info_label; }
    QPushButton* closeButton() const { return close_pushButton; }
    int secondsLeft() const { return remaining; }

protected:
    // The base class runs first, so the recorded title and visibility are the ones this tick
    // produced; on the last tick the popup is already hidden.
    void timerEvent(QTimerEvent* event) override
    {
        Notify::timerEvent(event);
        log->append({title_label->text(), isVisible()});
    }

private:
    // Not owned; it points to a TickLog on the test's stack.
    TickLog* log;
};

// Gives the event its local, window and global positions, all consistent, and delivers it straight
// to the target without any hit testing, so masks and stacking are bypassed.
static void sendMouse(QWidget* target, QEvent::Type type, const QPoint& local, const QPoint& global,
                      Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(local), QPointF(target->mapTo(target->window(), local)), QPointF(global),
                      button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Presses at `local` on `target` (the popup or one of its labels).
static void press(QWidget* target, const QPoint& local)
{
    // Both button and buttons are LeftButton, as Qt reports them for a press.
    sendMouse(target, QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton);
}

// Moves the held cursor to `cursor`, given in the coordinates the popup is placed in.
static void dragTo(QWidget* popup, const QPoint& cursor)
{
    // A window popup's cursor is already global; a child popup's cursor is in its parent's
    // coordinates and is mapped out through that parent.
    const QPoint global = popup->isWindow() ? cursor : popup->parentWidget()->mapToGlobal(cursor);
    // button is NoButton while buttons stays LeftButton, which is how a move with a held button is
    // reported.
    sendMouse(popup, QEvent::MouseMove, popup->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton);
}

static void release(QWidget* popup)
{
    // buttons is NoButton because nothing is held after the release; the point itself is not
    // checked by any test.
    sendMouse(popup, QEvent::MouseButtonRelease, QPoint(1, 1), popup->mapToGlobal(QPoint(1, 1)), Qt::LeftButton,
              Qt::NoButton);
}

// The text a label shows, read the way the label decides between plain and rich text.
static QString shownText(const QLabel* label)
{
    const QString text = label->text();
    // With AutoText, the label shows rich text whenever Qt::mightBeRichText says so; only then is
    // the HTML parsed, so entities and tags become what the user actually reads.
    if (label->textFormat() == Qt::PlainText || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

class tst_Notify : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void countdown_data();
    void countdown();
    void stillPopupsStay();
    void releasedWhenClosed_data();
    void releasedWhenClosed();
    void childOrWindowOfItsOwn();
    void dragMovesSharedPosition();
    void cutAwayAreasMissThePopup_data();
    void cutAwayAreasMissThePopup();
    void escapedOutsideText_data();
    void escapedOutsideText();
    void atMostTenOpen_data();
    void atMostTenOpen();

private:
    // The host is owned by parent; replacing or resetting it deletes the previous host and every
    // popup that is its child.
    QWidget* shownParent();
    std::unique_ptr<QWidget> parent;
};

void tst_Notify::init()
{
    // The position is static and shared between popups, so every test starts placing popups at (0,
    // 0).
    Notify::setPosition(QPoint(0, 0));
    parent.reset();
}

void tst_Notify::cleanup()
{
    // Deleting the host here takes its child popups with it before the next test starts.
    parent.reset();
}

QWidget* tst_Notify::shownParent()
{
    parent.reset(new QWidget);
    parent->resize(800, 600);
    parent->show();
    // Returns nullptr when the window never became exposed, so every caller QVERIFYs the result.
    if (!QTest::qWaitForWindowExposed(parent.get()))
        return nullptr;
    return parent.get();
}

// ticks lists the title expected after each timer tick, one tick per second of timeout.
void tst_Notify::countdown_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("showTimeout");
    QTest::addColumn<QStringList>("ticks");

    // With showTimeout, the first tick already shows the full timeout, so 3 gives 3, 2, 1, and the
    // third tick closes the popup.
    QTest::newRow("3 s, countdown shown") << 3 << true
        << QStringList{"Download Started\n(closing in: 3)", "Download Started\n(closing in: 2)",
                       "Download Started\n(closing in: 1)"};
    // With the countdown hidden there are still two ticks for 2 s, and the title keeps its
    // trailing newline.
    QTest::newRow("2 s, countdown hidden") << 2 << false
        << QStringList{"Download Started\n", "Download Started\n"};
}

void tst_Notify::countdown()
{
    QFETCH(int, timeout);
    QFETCH(bool, showTimeout);
    QFETCH(QStringList, ticks);
    QWidget* host = shownParent();
    QVERIFY(host);

    TickLog log;
    QPointer<RecordingNotify> popup = new RecordingNotify(&log, "Download Started", "File a.txt is being downloaded.",
                                                          timeout, host);
    QVERIFY(!popup->isVisible());  // made, not shown
    popup->showTimeout = showTimeout;
    popup->show();
    // Before any tick, the title ends in a newline, which the countdown line fills later.
    QCOMPARE(popup->titleLabel()->text(), QStringLiteral("Download Started\n"));
    QCOMPARE(popup->infoLabel()->text(), QStringLiteral("File a.txt is being downloaded."));

    // QPointer becomes null once the popup is deleted, which shows that it released itself; the
    // wait allows three seconds beyond the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(popup.isNull(), (timeout + 3) * 1000);
    // One entry per expected tick: the popup gets no timer event after closing.
    QCOMPARE(log.size(), ticks.size());
    for (int i = 0; i < ticks.size(); ++i) {
        QCOMPARE(log.at(i).title, ticks.at(i));
        // Up through every tick but the last, which sets its text and closes the popup.
        QCOMPARE(log.at(i).visible, i + 1 < ticks.size());
    }
}

// A popup with timeout 0 never ticks. A press on a counting popup stops its countdown, removes the
// countdown line and prevents any later tick.
void tst_Notify::stillPopupsStay()
{
    QWidget* host = shownParent();
    QVERIFY(host);

    TickLog stillLog, pressedLog, referenceLog;
    QPointer<RecordingNotify> still = new RecordingNotify(&stillLog, "Proxy Fetching Started", QString(), 0, host);
    QPointer<RecordingNotify> pressed = new RecordingNotify(&pressedLog, "Error!", "Connection refused", 2, host);
    // Closes a second after the pressed popup would have: the clock for the two above.
    QPointer<RecordingNotify> reference = new RecordingNotify(&referenceLog, "Reference", QString(), 3, host);
    still->show();
    pressed->show();
    reference->show();

    // Waits for pressed's first tick, which shows 2, before pressing.
    QTRY_COMPARE(pressedLog.size(), 1);
    QCOMPARE(pressed->titleLabel()->text(), QStringLiteral("Error!\n(closing in: 2)"));
    // A press on a label reaches the popup.
    press(pressed->infoLabel(), QPoint(5, 5));
    // The press strips the newline along with the countdown line; one second was already counted
    // off, so secondsLeft stays at 1.
    QCOMPARE(pressed->titleLabel()->text(), QStringLiteral("Error!"));
    QCOMPARE(pressed->secondsLeft(), 1);
    // A popup without a countdown also loses the trailing newline of its title when pressed.
    press(still->titleLabel(), QPoint(5, 5));
    QCOMPARE(still->titleLabel()->text(), QStringLiteral("Proxy Fetching Started"));

    // reference ends after three ticks, one second after pressed would have ended, so pressed
    // would be gone by now if the press had not stopped it.
    QTRY_VERIFY_WITH_TIMEOUT(reference.isNull(), 30000);
    QCOMPARE(referenceLog.size(), 3);
    QVERIFY(pressed && pressed->isVisible());
    QCOMPARE(pressedLog.size(), 1);  // no tick after the press
    QCOMPARE(pressed->titleLabel()->text(), QStringLiteral("Error!"));
    QCOMPARE(pressed->secondsLeft(), 1);
    QVERIFY(still && still->isVisible());
    // Timeout 0 started no timer at all, so nothing was ever logged.
    QVERIFY(stillLog.isEmpty());
}

// Each way of closing must both hide the popup and delete it.
void tst_Notify::releasedWhenClosed_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("close button") << "button";
    QTest::newRow("close()") << "close";
    QTest::newRow("Escape key") << "escape";
}

void tst_Notify::releasedWhenClosed()
{
    QFETCH(QString, how);
    QWidget* host = shownParent();
    QVERIFY(host);

    TickLog log;
    QPointer<RecordingNotify> popup = new RecordingNotify(&log, "Download Complete", QString(), 0, host);
    popup->show();
    QVERIFY(popup->isVisible());
    if (how == "button") {
        QCOMPARE(popup->closeButton()->toolTip(), QStringLiteral("Close"));
        QTest::mouseClick(popup->closeButton(), Qt::LeftButton);
    } else if (how == "close") {
        popup->close();
    } else {
        QTest::keyClick(popup.data(), Qt::Key_Escape);
    }
    // The popup may already be deleted here, so either condition passes.
    QVERIFY(!popup || !popup->isVisible());
    // QTRY waits for a deferred deletion to run.
    QTRY_VERIFY(popup.isNull());
    QVERIFY(host->isVisible());
}

// A popup with a parent is a frameless 300x120 child widget and not a top-level; with no parent it
// is a frameless top-level window. Neither kind is modal.
void tst_Notify::childOrWindowOfItsOwn()
{
    QWidget* host = shownParent();
    QVERIFY(host);
    TickLog log;

    QPointer<RecordingNotify> child = new RecordingNotify(&log, "Proxy Fetching Complete", "Fetched 3 proxies(s) ...",
                                                          0, host);
    child->show();
    QVERIFY(!child->isWindow());
    QCOMPARE(child->parentWidget(), host);
    QVERIFY(!child->isModal());
    QVERIFY(child->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(child->size(), QSize(300, 120));
    QVERIFY(!QApplication::topLevelWidgets().contains(child.data()));
    // Seen only while the widget it is drawn in is.
    host->hide();
    QVERIFY(!child->isVisible());
    host->show();
    QVERIFY(child->isVisible());

    QPointer<RecordingNotify> window = new RecordingNotify(&log, "Mixed HTTPS Content Found!", "http://a/", 0, nullptr);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    QVERIFY(window->isWindow());
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!window->isModal());
    QVERIFY(QApplication::topLevelWidgets().contains(window.data()));
    host->hide();
    QVERIFY(window->isVisible());  // belongs to no other window
    window->close();
    // Closing a window popup deletes it too.
    QTRY_VERIFY(window.isNull());
}

void tst_Notify::dragMovesSharedPosition()
{
    TestWorkdir dir;
    QWidget* host = shownParent();
    QVERIFY(host);
    TickLog log;
    {
        // The page reads an empty config, so the position stays (0, 0); when this block ends, its
        // destructor stores the last drag.
        notification page;
        QCOMPARE(Notify::position(), QPoint(0, 0));

        RecordingNotify* first = new RecordingNotify(&log, "First", QString(), 0, host);
        first->show();
        QCOMPARE(first->pos(), QPoint(0, 0));

        press(first->titleLabel(), QPoint(20, 10));  // (50, 14) in the popup
        dragTo(first, QPoint(150, 100));
        // The cursor at (150, 100) less the grab at (50, 14) gives (100, 86).
        QCOMPARE(first->pos(), QPoint(100, 86));
        QCOMPARE(first->mapToParent(QPoint(50, 14)), QPoint(150, 100));  // the grabbed point follows the cursor
        dragTo(first, QPoint(400, 300));
        release(first);
        // (400, 300) - (50, 14) = (350, 286); the position survives the release and is copied into
        // the shared position.
        QCOMPARE(first->pos(), QPoint(350, 286));
        QCOMPARE(Notify::position(), QPoint(350, 286));

        // Moving without a held button drags nothing.
        sendMouse(first, QEvent::MouseMove, QPoint(5, 5), first->mapToGlobal(QPoint(5, 5)), Qt::NoButton, Qt::NoButton);
        QCOMPARE(first->pos(), QPoint(350, 286));

        // The next popups stand where the drag left the first one, the newest on top.
        RecordingNotify* second = new RecordingNotify(&log, "Second", QString(), 0, host);
        second->show();
        QCOMPARE(second->pos(), QPoint(350, 286));
        // (500, 350) lies inside both popups, which span 350..649 by 286..405, and childAt finds
        // second because it is stacked above first.
        QWidget* hit = host->childAt(QPoint(500, 350));
        QVERIFY(hit == second || second->isAncestorOf(hit));

        RecordingNotify* window = new RecordingNotify(&log, "Window", QString(), 0, nullptr);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->pos(), QPoint(350, 286));  // on the screen

        // A window is dragged on the screen.
        press(window, QPoint(20, 20));
        dragTo(window, QPoint(500, 400));
        QCOMPARE(window->pos(), QPoint(480, 380));
        QCOMPARE(Notify::position(), QPoint(480, 380));
        window->close();
    }
    // The destroyed page wrote the window's drag, not the first popup's.
    QSettings stored("config.ini", QSettings::IniFormat);
    QCOMPARE(stored.value("notify/notify_x").toString(), QStringLiteral("480"));
    QCOMPARE(stored.value("notify/notify_y").toString(), QStringLiteral("380"));

    // The next run places popups there.
    Notify::setPosition(QPoint(0, 0));
    notification nextRun;
    RecordingNotify* later = new RecordingNotify(&log, "Later", QString(), 0, host);
    QCOMPARE(later->pos(), QPoint(480, 380));
}

// The popup sits at (0, 0) of the host, so each click is in both the host's and the popup's
// coordinates. The mask's bounding box covers x 3..290 and y 3..96.
void tst_Notify::cutAwayAreasMissThePopup_data()
{
    QTest::addColumn<QPoint>("click");
    QTest::addColumn<bool>("reachesPopup");

    QTest::newRow("right margin") << QPoint(295, 50) << false;
    QTest::newRow("bottom margin") << QPoint(150, 110) << false;
    QTest::newRow("outer edge") << QPoint(1, 50) << false;
    // (4, 4) and the bottom right corner point below both lie inside the bounding box yet miss, so
    // the mask is cut away at its corners and is not a plain rectangle.
    QTest::newRow("top left corner") << QPoint(4, 4) << false;
    QTest::newRow("bottom right corner") << QPoint(289, 95) << false;
    QTest::newRow("inside, message") << QPoint(150, 60) << true;
    QTest::newRow("inside, near the edge") << QPoint(5, 50) << true;
}

void tst_Notify::cutAwayAreasMissThePopup()
{
    QFETCH(QPoint, click);
    QFETCH(bool, reachesPopup);
    QWidget* host = shownParent();
    QVERIFY(host);
    TickLog log;

    RecordingNotify* popup = new RecordingNotify(&log, "Imported New Proxies(s)", "Imported 2 new proxies(s) ...", 0,
                                                 host);
    popup->show();
    QCOMPARE(popup->mask().boundingRect(), QRect(3, 3, 288, 94));

    // Through the window, so the click goes wherever the window system would send it.
    QTest::mouseClick(host->windowHandle(), Qt::LeftButton, Qt::NoModifier, click);
    // A press that reaches the popup strips the trailing newline from the title, as in
    // stillPopupsStay; a click that misses leaves the newline in place.
    QCOMPARE(popup->titleLabel()->text(),
             reachesPopup ? QStringLiteral("Imported New Proxies(s)") : QStringLiteral("Imported New Proxies(s)\n"));
}

// outside is text from elsewhere, such as a file name, an address or a reason phrase, and goes
// through Notify::escaped; before and after belong to the message and are not escaped.
void tst_Notify::escapedOutsideText_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("outside");
    QTest::addColumn<QString>("after");

    const QString started = "File ";
    const QString startedEnd = " is being downloaded.";
    QTest::newRow("plain name") << started << "report.pdf" << startedEnd;
    QTest::newRow("ampersand") << started << "Tom & Jerry.avi" << startedEnd;
    QTest::newRow("entity-like text") << started << "a&amp;b.txt" << startedEnd;
    // Tags inside a name must show as literal text and not render.
    QTest::newRow("markup in a name") << started << "<b>bold</b><img src=x>.txt" << startedEnd;
    QTest::newRow("less-than") << started << "a<b.txt" << startedEnd;
    QTest::newRow("address") << "The following URL uses unencrypted http:// schema: "
                             << "http://example.com/?a=1&b=<script>x</script>" << QString();
    QTest::newRow("reason phrase alone") << QString() << "Error transferring http://h/a?x=1&y=2 - <title>" << QString();
    // The message's own <b> still renders, so shownText drops those tags, while the escaped Q&A
    // stays literal.
    QTest::newRow("message with its own markup") << started << "Q&A.pdf"
        << " successfully downloaded. Go to <b>Downloads</b> tab and double-click file you want to open.";
}

void tst_Notify::escapedOutsideText()
{
    QFETCH(QString, before);
    QFETCH(QString, outside);
    QFETCH(QString, after);
    QWidget* host = shownParent();
    QVERIFY(host);
    TickLog log;

    RecordingNotify* popup = new RecordingNotify(&log, "Download Started", before + Notify::escaped(outside) + after, 0,
                                                 host);
    // The reader must see the outside text exactly as given; only the message's own bold tags
    // disappear when rendered.
    QString expected = before + outside + after;
    expected.replace(QLatin1String("<b>Downloads</b>"), QLatin1String("Downloads"));
    QCOMPARE(shownText(popup->infoLabel()), expected);
}

// Every popup shown and not closed, in or out of a parent.
static QList<Notify*> openPopups()
{
    // Uses isHidden rather than isVisible, so a shown child popup still counts whatever state its
    // parent is in, while closed popups that are not yet deleted do not count.
    QList<Notify*> open;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* popup = qobject_cast<Notify*>(widget); popup && !popup->isHidden())
            open << popup;
    }
    return open;
}

// Raising 500 popups in one loop checks that the cap holds at every step, not only at the end.
void tst_Notify::atMostTenOpen_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("inParent");
    QTest::newRow("ten windows stay") << 10 << false;
    QTest::newRow("500 windows at once (an https page with 500 http images)") << 500 << false;
    QTest::newRow("30 inside a page") << 30 << true;
}

// However many are raised, at most ten popups are open: a new one beyond closes the oldest.
void tst_Notify::atMostTenOpen()
{
    QFETCH(int, count);
    QFETCH(bool, inParent);
    const int maxOpen = 10;
    // openPopups counts across the whole application, so any popup still open from earlier is
    // closed first.
    for (Notify* popup : openPopups())
        popup->close();
    QWidget* host = inParent ? shownParent() : nullptr;
    QVERIFY(!inParent || host);

    QList<QPointer<Notify>> raised;
    for (int i = 0; i < count; ++i) {
        raised << new Notify(QString::number(i), QStringLiteral("Mixed HTTPS Content Found!"), 0, host);
        raised.last()->show();
        // Checked after each show(): a popup beyond the tenth must close the oldest at once.
        QVERIFY(openPopups().size() <= maxOpen);
    }
    // With 500 raised, kept is 10 and the survivors are the popups titled 490 to 499.
    const int kept = qMin(count, maxOpen);
    QStringList open;
    for (Notify* popup : openPopups())
        open << popup->findChild<QLabel*>("title_label")->text().trimmed();
    // Both lists are sorted as strings, so the order of allWidgets() does not matter.
    open.sort();
    QStringList newest;
    for (int i = count - kept; i < count; ++i)
        newest << QString::number(i);
    newest.sort();
    QCOMPARE(open, newest);
    // The closed ones are released.
    QTRY_COMPARE(int(std::count_if(raised.begin(), raised.end(), [](const QPointer<Notify>& p) { return !p.isNull(); })),
                 kept);

    // A popup the user closed frees its place: the next one closes no other.
    raised.last()->close();
    auto* next = new Notify(QStringLiteral("next"), QString(), 0, host);
    next->show();
    QCOMPARE(openPopups().size(), kept);
    for (int i = count - kept; i < count - 1; ++i)
        QVERIFY(raised[i] && !raised[i]->isHidden());
    for (Notify* popup : openPopups())
        popup->close();
}

QTEST_MAIN(tst_Notify)
#include "tst_notify.moc"
