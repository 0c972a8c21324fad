#include "browser/mywebpage.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebFrame>

#include "browser/general.h"
#include "shell/mainwindow.h"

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

void MyWebPage::addressChanged(const QUrl& url)
{
    if (url.adjusted(QUrl::RemoveFragment) == dialogsAddress.adjusted(QUrl::RemoveFragment))
        return;
    dialogsAddress = url;
    dialogsShown = 0;
    dialogsStopped = false;
}

bool MyWebPage::dialogsAllowed() const
{
    return !dialogsStopped;
}

int MyWebPage::runPageDialog(QDialog* dialog)
{
    const QPointer<MyWebPage> self(this);
    const bool offer = dialogsShown >= 1;
    ++dialogsShown;
    bool stop = false;
    const int result = runDialog(dialog, offer, &stop);
    if (self && stop)
        dialogsStopped = true;
    return result;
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
    Q_UNUSED(frame);
    if (dialogsAllowed())
        runPageDialog(pageMessageBox(QStringLiteral("Alert"), msg, QMessageBox::Ok));
}

bool MyWebPage::javaScriptConfirm(QWebFrame* frame, const QString& msg)
{
    Q_UNUSED(frame);
    if (!dialogsAllowed())
        return false;
    return runPageDialog(pageMessageBox(QStringLiteral("Confirm"), msg, QMessageBox::Ok | QMessageBox::Cancel)) ==
           QMessageBox::Ok;
}

bool MyWebPage::javaScriptPrompt(QWebFrame* frame, const QString& msg, const QString& defaultValue, QString* result)
{
    Q_UNUSED(frame);
    if (!dialogsAllowed())
        return false;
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
