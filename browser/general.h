#ifndef GENERAL_H
#define GENERAL_H

#include <QString>
#include <QWidget>

#include "shell/pagelookup.h"
#include "shell/settingsfile.h"

class MainWindow;
class QButtonGroup;
class QTreeWidgetItem;
class Ui_general;

// The group of the settings file that this page and the main window share; the main window's
// own two keys are named here, the page's in general.cpp.
inline const char* const generalSettingsGroup = "general_settings";
inline const char* const zoomFactorKey = "zoom_factor";
inline const char* const hideSettingsKey = "hide_settings";

// The start page used while the settings file names none.
constexpr char defaultHomePage[] = "https://duckduckgo.com/";

// The General page: the web engine's global attributes, the home page, the Referer, pipelining
// and redirect-link switches and the user agent. Other components read its widgets when they
// need them.
class general : public QWidget
{
    Q_OBJECT

public:
    explicit general(QWidget* parent = nullptr);
    ~general() override;

    void loadSettings();
    void saveSettings();
    void loadUserAgents();

    // Read live by the tabs, their pages and request filters.
    QString homePage() const;
    QString userAgent() const;
    bool isUserAgentRandom() const;
    bool isRemovingReferer() const;
    bool isHttpPipelining() const;
    bool isPreventingRedirectLinks() const;
    // HTTPS enforcing switched on turns the redirect-link option on with it.
    void preventRedirectLinks();

    // The form; only the page itself and tests reach into it.
    Ui_general* ui;

public slots:
    void buttonClicked(int id);
    void randomUserAgent();

private slots:
    void on_UserAgent_treeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_UserAgentManually_radioButton_toggled(bool checked);
    void on_UserAgentRandomly_radioButton_toggled(bool checked);
    void on_SetHomePage_pushButton_clicked();

private:
    MainWindow* mainWindow;
    QButtonGroup* buttonGroup;
    QString configFile;
    // The window's copy of the settings file, or the page's own when it has no window.
    PageSettings pageSettings;
};

template <> struct PageSlotOf<general> { static constexpr PageSlot value = PageSlot::General; };

#endif // GENERAL_H
