#include "browser/mywebpage.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

#include "browser/general.h"
#include "cookies/cookiesite.h"
#include "shell/mainwindow.h"
#include "ui_mainwindow.h"

MyWebPage::MyWebPage(QObject* parent) : QWebPage(parent), mainWindow(nullptr)
{
    // Content the engine cannot show goes to the download handling instead of failing.
    setForwardUnsupportedContent(true);
    // Connected before anyone else hears of the reply, so it is known before its load fails.
    connect(this, &QWebPage::unsupportedContent, this, [this](QNetworkReply* reply) {
        if (!reply)
            return;
        // A few at most wait at once; an old entry whose load never failed goes first.
        if (handedToDownloads.size() >= 8)
            handedToDownloads.removeFirst();
        handedToDownloads.append(reply->url());
    });
    // A new document at another address is another page; a page that changes its own address
    // without loading one (a jump, pushState) stays the page the user silenced.
    connect(mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            [this] { addressChanged(mainFrame()->url()); });
}

namespace {
const char* const stopDialogsText = "Don't let this page create more dialogs";
// A page's text in a dialog is cut here: a box laying out megabytes would hang the window.
const int maxDialogText = 10000;
// A dialog answered at once within this many milliseconds of the last one waits the pause,
// handling events meanwhile: a page asking in a loop gets some 20 answers a second.
const int answeredAtOnceSpacing = 1000;
const int answeredAtOncePause = 50;
// Answers at once to a closed tab's page before its dialog functions throw: a script that asks a
// few more times on its way out ends as it would; one that asks without end holds back the loads
// of every tab while it sits in a dialog.
const int answersBeforeLoopEnds = 20;
// Page dialogs on the stack, of every page.
int pageDialogsOnStack = 0;

QString dialogText(const QString& msg)
{
    return msg.size() > maxDialogText ? msg.left(maxDialogText) + QChar(0x2026) : msg;
}

// Runs a page's dialog, which the page or its view may go away under; the box is kept only when
// `offerStop` and it holds whether the user checked it. Returns the dialog's result.
int runDialog(QDialog* dialog, bool offerStop, bool* stop)
{
    QPointer<QDialog> guard(dialog);
    QPointer<QCheckBox> box;
    if (offerStop) {
        box = new QCheckBox(QString::fromLatin1(stopDialogsText), dialog);
        if (auto* messageBox = qobject_cast<QMessageBox*>(dialog)) {
            messageBox->setCheckBox(box);
        } else if (auto* layout = qobject_cast<QBoxLayout*>(dialog->layout())) {
            // Above the buttons of the input dialog.
            layout->insertWidget(layout->count() - 1, box);
        }
    }
    const int result = dialog->exec();
    *stop = box && box->isChecked();
    delete guard.data();
    return result;
}
} // namespace

MyWebPage::Leaving::Leaving(QWebPage* page) : page(qobject_cast<MyWebPage*>(page))
{
    if (this->page)
        ++this->page->leaving;
}

MyWebPage::Leaving::~Leaving()
{
    if (page)
        --page->leaving;
}

bool MyWebPage::anyDialogRunning()
{
    return pageDialogsOnStack > 0;
}

void MyWebPage::deleteTabWhenIdle(QWidget* tab)
{
    if (!tab)
        return;
    if (!anyDialogRunning()) {
        tab->deleteLater();
        return;
    }
    // A script waiting in a dialog returns into this page: it stays, hidden and quiet, until
    // the script is off the stack (a script that never ends keeps it until quit).
    tabClosed = true;
    closedTab = tab;
    tab->hide();
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
    deleteTabIfIdle();
}

void MyWebPage::deleteTabIfIdle()
{
    if (!tabClosed || deletionQueued)
        return;
    deletionQueued = true;
    // From the event loop: with no page's dialog on the stack no script of this page is either.
    // While one is, look again a little later.
    QTimer::singleShot(anyDialogRunning() ? answeredAtOncePause : 0, this, [this] {
        deletionQueued = false;
        if (anyDialogRunning()) {
            deleteTabIfIdle();
            return;
        }
        if (closedTab)
            closedTab->deleteLater();
    });
}

void MyWebPage::triggerAction(WebAction action, bool checked)
{
    switch (action) {
    case Back:
    case Forward:
    case Reload:
    case ReloadAndBypassCache: {
        const Leaving leave(this);
        QWebPage::triggerAction(action, checked);
        return;
    }
    default:
        QWebPage::triggerAction(action, checked);
    }
}

void MyWebPage::addressChanged(const QUrl& url)
{
    // A page that moves within its site (a new query, another path) keeps its count and its stop.
    const QString site = cookieSite(url.host());
    if (siteKnown && site == dialogsSite)
        return;
    siteKnown = true;
    dialogsSite = site;
    dialogsShown = 0;
    dialogsStopped = false;
}

bool MyWebPage::dialogsAllowed() const
{
    return !dialogsStopped && !tabClosed;
}

int MyWebPage::runPageDialog(QDialog* dialog)
{
    const QPointer<MyWebPage> self(this);
    const bool offer = dialogsShown >= 1;
    ++dialogsShown;
    // Ctrl+Q reaches the window from the page's box too: a page asking again and again does not
    // keep the user from quitting.
    if (mainWindow && mainWindow->ui)
        dialog->addAction(mainWindow->ui->actionQuit);
    bool stop = false;
    ++dialogDepth;
    ++pageDialogsOnStack;
    const int result = runDialog(dialog, offer, &stop);
    --pageDialogsOnStack;
    if (!self)
        return result;
    --dialogDepth;
    if (stop)
        dialogsStopped = true;
    deleteTabIfIdle();
    return result;
}

void MyWebPage::endLoopOfClosedTab(QWebFrame* frame)
{
    if (!tabClosed || !frame || ++answersSinceClosed < answersBeforeLoopEnds)
        return;
    for (const QPointer<QWebFrame>& ended : qAsConst(loopsEnded))
        if (ended.data() == frame)
            return;
    loopsEnded.append(frame);
    // Every other call still asks, so a script that catches the exception keeps letting the
    // window handle its events between them.
    static const QString throwing = QStringLiteral(
        "(function() {"
        " var w = window;"
        " ['alert', 'confirm', 'prompt'].forEach(function(name) {"
        "  var ask = w[name], threw = false;"
        "  w[name] = function() {"
        "   threw = !threw;"
        "   if (threw) throw new Error('The tab is closed');"
        "   return ask.apply(w, arguments);"
        "  };"
        " });"
        "})();");
    // The closed tab's page runs no script of its own any more; this one only replaces functions.
    settings()->setAttribute(QWebSettings::JavascriptEnabled, true);
    frame->evaluateJavaScript(throwing);
    settings()->setAttribute(QWebSettings::JavascriptEnabled, false);
}

void MyWebPage::answerAtOnce(QWebFrame* frame)
{
    endLoopOfClosedTab(frame);
    const QPointer<MyWebPage> self(this);
    ++dialogDepth;
    ++pageDialogsOnStack;
    if (sinceAnsweredAtOnce.isValid() && sinceAnsweredAtOnce.elapsed() < answeredAtOnceSpacing) {
        QEventLoop pause;
        QTimer::singleShot(answeredAtOncePause, &pause, &QEventLoop::quit);
        pause.exec();
    } else {
        QCoreApplication::processEvents();
    }
    --pageDialogsOnStack;
    if (!self)
        return;
    --dialogDepth;
    sinceAnsweredAtOnce.start();
    deleteTabIfIdle();
}

QMessageBox* MyWebPage::pageMessageBox(const QString& kind, const QString& msg, QMessageBox::StandardButtons buttons)
{
    auto* box = new QMessageBox(view());
    box->setWindowTitle(tr("JavaScript %1 - %2").arg(kind, mainFrame()->url().host()));
    box->setTextFormat(Qt::PlainText);
    box->setText(dialogText(msg));
    box->setStandardButtons(buttons);
    return box;
}

void MyWebPage::javaScriptAlert(QWebFrame* frame, const QString& msg)
{
    if (dialogsAllowed())
        runPageDialog(pageMessageBox(QStringLiteral("Alert"), msg, QMessageBox::Ok));
    else
        answerAtOnce(frame);
}

bool MyWebPage::javaScriptConfirm(QWebFrame* frame, const QString& msg)
{
    if (!dialogsAllowed()) {
        // The leave question comes while the tab itself goes elsewhere: a silenced page lets the
        // user go. A confirm() of the page's own script still answers Cancel.
        if (leaving > 0)
            return true;
        answerAtOnce(frame);
        return false;
    }
    const QPointer<MyWebPage> self(this);
    const bool asLeaving = leaving > 0;
    const bool ok =
        runPageDialog(pageMessageBox(QStringLiteral("Confirm"), msg, QMessageBox::Ok | QMessageBox::Cancel)) ==
        QMessageBox::Ok;
    if (self && asLeaving && !ok)
        emit leaveRefused();
    return ok;
}

bool MyWebPage::javaScriptPrompt(QWebFrame* frame, const QString& msg, const QString& defaultValue, QString* result)
{
    if (!dialogsAllowed()) {
        answerAtOnce(frame);
        return false;
    }
    auto* dialog = new QInputDialog(view());
    dialog->setWindowTitle(tr("JavaScript Prompt - %1").arg(mainFrame()->url().host()));
    // "&" would mark a shortcut; the label shows the page's text as it reads.
    dialog->setLabelText(dialogText(msg).replace(QLatin1Char('&'), QLatin1String("&&")));
    if (auto* label = dialog->findChild<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    dialog->setTextEchoMode(QLineEdit::Normal);
    dialog->setTextValue(defaultValue);
    QString typed;
    connect(dialog, &QInputDialog::textValueSelected, dialog, [&typed](const QString& text) { typed = text; });
    const bool ok = runPageDialog(dialog) == QDialog::Accepted;
    if (ok && result)
        *result = typed;
    return ok;
}

bool MyWebPage::extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output)
{
    // The engine's code for "Frame load interrupted by policy change".
    constexpr int interruptedByPolicyChange = 102;
    if (extension == ErrorPageExtension && option) {
        const auto* failure = static_cast<const ErrorPageExtensionOption*>(option);
        if (failure->domain == QWebPage::WebKit && failure->error == interruptedByPolicyChange &&
            handedToDownloads.removeOne(failure->url)) {
            emit loadHandedToDownloads();
            return false;
        }
    }
    return QWebPage::extension(extension, option, output);
}

void MyWebPage::setMainWindow(MainWindow* window)
{
    mainWindow = window;
}

bool MyWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type)
{
    if (type != NavigationTypeLinkClicked)
        return true;
    if (linkDelegationPolicy() != DelegateAllLinks)
        return QWebPage::acceptNavigationRequest(frame, request, type);
    if (frame) {
        // The tab loads the link itself (it may force https first).
        const Leaving leave(this);
        emit linkClicked(request.url());
        return false;
    }
    // A link that targets a new window: the tab made by createWindow loads it.
    return true;
}

QString MyWebPage::userAgentForUrl(const QUrl& url) const
{
    // Read at every request, so an edit on the General page counts from the next one on.
    if (general* generalPage = findPage<general>(mainWindow)) {
        const QString agent = generalPage->userAgent();
        if (!agent.isEmpty())
            return agent;
    }
    return QWebPage::userAgentForUrl(url);
}
