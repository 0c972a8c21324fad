/*
 * Lays out the generated form, then fills its text view with an HTML table of the browser's
 * version and the loaded libraries' versions, and shows the logo; the destructor frees the form
 * object.
 */
#include "shell/dialog.h"

#include <GeoIP.h>

#include <QPixmap>
#include <QSslSocket>
#include <qwebkitglobal.h>

#include "ui_dialog.h"

// Customizing the hints keeps a title bar without the default title-bar buttons.
Dialog::Dialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      ui(new Ui_Dialog)
{
    // Must come first: it creates the label and text view used below.
    ui->setupUi(this);

    // Versions of the libraries loaded now, not the ones built against; a library that
    // reports nothing leaves its cell empty.
    QString html;
    html += "<table align=center>";
    html += QStringLiteral("<tr><th colspan=3>This is Brindlewick Browser - ") + QStringLiteral(BRINDLEWICK_VERSION)
            + "</th></tr>";
    html += "<tr><td></td><td></td></tr>";
    html += "<tr><td align=center colspan=3>The Brindlewick Browser uses the following software "
            "components:</td></tr>";
    html += "<tr><td></td><td></td></tr>";
    html += "<tr><td colspan=2><b>For GUI & Web page rendering:</b></td></tr>";
    html += "<tr><td >Qt5</td><td>" + QString::fromLatin1(qVersion()) + "</td></tr>";
    html += "<tr><td >WebKit</td><td>" + qWebKitVersion() + "</td></tr>";
    html += "<tr><td></td><td></td></tr>";
    html += "<tr><td colspan=2><b>For HTTPS & Proxy SSL support:</b></td></tr>";
    html += "<tr><td >OpenSSL</td><td>" + QSslSocket::sslLibraryVersionString() + "</td></tr>";
    html += "<tr><td></td><td></td></tr>";
    html += "<tr><td colspan=2><b>For Proxy geolocation checking:</b></td></tr>";
    html += "<tr><td>GeoIP</td><td>" + QString::fromLatin1(GeoIP_lib_version()) + "</td></tr>";
    // Unlike the rows above, this version is fixed text, not read from the loaded library.
    html += "<tr><td>Zlib</td><td>" + QStringLiteral("1.2.8") + "</td></tr>";
    html += "</table>";

    ui->label->setPixmap(QPixmap(QStringLiteral(":/icons/128x128/BrindlewickLogo.png")));
    ui->textEdit->setHtml(html);
}

Dialog::~Dialog()
{
    // Only the form object made with new; its widgets are children of the dialog.
    delete ui;
}
