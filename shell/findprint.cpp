// The main window's commands on the page in front: find, zoom, print and print as PDF.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QWebFrame>
#include <QWebPage>

#include "browser/browser.h"
#include "browser/mywebview.h"
#include "shell/directioncontrols.h"
#include "shell/mainwindow.h"

static QWebPage::FindFlags flagsFromBoxes(const QCheckBox* highlightAll, const QCheckBox* caseSensitive)
{
    QWebPage::FindFlags flags;
    if (highlightAll->isChecked())
        flags |= QWebPage::HighlightAllOccurrences;
    if (caseSensitive->isChecked())
        flags |= QWebPage::FindCaseSensitively;
    return flags;
}

void MainWindow::slot_FindText()
{
    slot_FindText(findLineEdit->text());
}

void MainWindow::slot_FindText(const QString& text)
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    // An empty search with the old flags takes away the previous marks or selection.
    browser->webView()->findText(QString(), findFlags);
    findFlags = flagsFromBoxes(highlightAllCheckBox, caseSensitiveCheckBox);
    browser->webView()->findText(text, findFlags);
}

// The page's title as a file name: without the characters file names may not hold, "/" among
// them (so it stays a bare name in the working directory), without control and direction
// characters, and short enough for the file system: 255 bytes with ".pdf", cut between characters.
static QString pdfFileName(const QString& title)
{
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    const QString suffix = QStringLiteral(".pdf");
    const int room = 255 - QFile::encodeName(suffix).size();
    QString name;
    int bytes = 0;
    for (const uint c : title.toUcs4()) {
        if (QChar::category(c) == QChar::Other_Control || isDirectionControl(c) ||
            (c < 0x80 && forbidden.contains(QChar(c))))
            continue;
        const QString character = QString::fromUcs4(&c, 1);
        bytes += QFile::encodeName(character).size();
        if (bytes > room)
            break;
        name += character;
    }
    return name + suffix;
}

void MainWindow::on_actionFindForward_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    findFlags = flagsFromBoxes(highlightAllCheckBox, caseSensitiveCheckBox);
    browser->webView()->findText(findLineEdit->text(), findFlags);
}

void MainWindow::on_actionFindBackward_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    findFlags = flagsFromBoxes(highlightAllCheckBox, caseSensitiveCheckBox) | QWebPage::FindBackward;
    browser->webView()->findText(findLineEdit->text(), findFlags);
}

void MainWindow::on_actionFind_triggered()
{
    findLineEdit->setFocus(Qt::OtherFocusReason);
}

// The bound is tested before the step, so a view can end up one step beyond it.
void MainWindow::on_actionZoom_in_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    MyWebView* view = browser->webView();
    if (view->zoomFactor() < 3.0)
        view->setZoomFactor(view->zoomFactor() + 0.1);
}

void MainWindow::on_actionZoom_Out_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    MyWebView* view = browser->webView();
    if (view->zoomFactor() > 0.3)
        view->setZoomFactor(view->zoomFactor() - 0.1);
}

void MainWindow::on_actionPrint_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintPreviewDialog preview(&printer);
    connect(&preview, &QPrintPreviewDialog::paintRequested, browser->webView(), &QWebView::print);
    preview.setWindowTitle(browser->page()->mainFrame()->title());
    preview.exec();
}

void MainWindow::on_actionPrint_as_PDF_triggered()
{
    Browser* browser = currentBrowser();
    if (!browser)
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);

    const QString fileName = pdfFileName(browser->page()->mainFrame()->title());
    // The platform's print dialog puts a bare name into the home directory when the working
    // directory lies outside it; anchored here, the file stays in the working directory.
    printer.setOutputFileName(QDir::current().absoluteFilePath(fileName));

    QPrintPreviewDialog preview(&printer);
    connect(&preview, &QPrintPreviewDialog::paintRequested, browser->webView(), &QWebView::print);
    preview.exec();
}
