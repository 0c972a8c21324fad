#ifndef COOKIE_H
#define COOKIE_H

#include <QModelIndex>
#include <QString>
#include <QWidget>

#include "cookies/cookierulematcher.h"
#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class QStackedWidget;
class QTreeWidgetItem;
class Ui_cookie;

// The Cookie Control page: the global cookie switches and the ordered custom rules that every
// tab's cookie jar reads at each cookie, the PREF cookie options the request filter reads, and
// one cookie log and one stored-cookie list per tab.
class Cookie : public QWidget
{
    Q_OBJECT

public:
    explicit Cookie(QWidget* parent = nullptr);
    ~Cookie() override;
    // Writes the page's group; the main window has it written before the tabs go at quit.
    void saveSettings();

    // Read live by the cookie jars.
    bool allows3rdPartyCookies() const;
    bool sessionCookiesOnly() const;
    bool httpOnlyCookiesOnly() const;
    bool secureCookiesOnly() const;
    CookieRuleMatcher::Verdict customRuleVerdict(const QString& domain, const QString& path,
                                                 const QString& nameValue);
    // The rule row at `row`, or null.
    QTreeWidgetItem* customCookieRuleItem(int row) const;

    // Read by the tabs.
    bool clearsCookieListOnPageLoad() const;

    // Read by the request filter; a random value is shown back in the PREF field.
    bool spoofsGooglePREFCookie() const;
    bool spoofsGooglePREFCookieManually() const;
    bool spoofsGooglePREFCookieRandomly() const;
    QString googlePREFCookie() const;
    void showGooglePREFCookie(const QString& value);
    QString googlePREFLanguage() const;

    // The per-tab views' stacks, kept in step with the tabs by the main window.
    QStackedWidget* cookieListStack() const;
    QStackedWidget* allowedCookiesStack() const;

    Ui_cookie* ui;

signals:
    void ClearAllCookies();

public slots:
    void on_SpoofGooglePREFCookie_checkBox_toggled(bool checked);
    void on_ClearCookieList_pushButton_clicked();
    void on_CopyToCustomCookieRules_pushButton_clicked();
    void addCookieRule();
    void moveCookieRuleDown();
    void moveCookieRuleUp();
    void removeCustomCookieRule();
    void allowDenyCookie(const QModelIndex& index);
    void on_ClearAllowedCookies_pushButton_clicked();

private:
    void loadSettings();
    // Whether the rows are the rule array of the file, entry for entry, key for key, unchanged since.
    bool rulesAsStored() const;

    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
    CookieRuleMatcher* matcher;
    // The file's rule array held exactly the rows made from it; a change to the rows clears it.
    bool rulesLoadedWhole = false;
    bool rulesChanged = false;
};

template <> struct PageSlotOf<Cookie> { static constexpr PageSlot value = PageSlot::CookieControl; };

#endif // COOKIE_H
