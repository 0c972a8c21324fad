#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWebPage>
#include <array>
#include <memory>

#include "shell/pagelookup.h"

class Browser;
class PerTabViews;
class QCheckBox;
class QLineEdit;
class QStackedWidget;
class QTabWidget;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    Browser* newTab(const QString& url);
    Browser* currentBrowser() const;
    void removeBrowserTab(int index);

    void loadSettings();
    void saveSettings();
    // Fills the Encryption page's cipher list from the settings and installs it.
    void loadCiphers();

    // The scroll area that holds a settings page; null once it is gone.
    QScrollArea* pageScrollArea(PageSlot slot) const;
    // The per-tab stacks of the pages that exist, in the order they are kept in step.
    QList<QStackedWidget*> perTabStacks() const;

    // The generated form; other components read its members (scroll areas, stacks, labels).
    Ui_MainWindow* ui;

public slots:
    void linkHovered(const QString& link, const QString& title, const QString& textContent);
    void titleChanged(const QString& title);
    void closeTab(int index);
    void tabChanged(int index);
    void tabMoved(int fromIndex, int toIndex);
    void on_actionZoom_in_triggered();
    void on_actionZoom_Out_triggered();
    void on_actionPrint_triggered();
    void on_actionPrint_as_PDF_triggered();
    void on_actionClose_Tab_triggered();
    void on_actionOpen_New_Tab_triggered();
    void on_actionAbout_Brindlewick_triggered();
    void slot_FindText();
    void slot_FindText(const QString& text);
    void on_actionFindForward_triggered();
    void on_actionFindBackward_triggered();
    void on_actionFind_triggered();

private:
    double zoomFactor;
    QString configFile;
    QLineEdit* findLineEdit;
    QCheckBox* highlightAllCheckBox;
    QCheckBox* caseSensitiveCheckBox;
    QWebPage::FindFlags findFlags;

    // Guards for lookups made while the window is being torn down, one per page slot.
    std::array<QPointer<QScrollArea>, pageSlotCount> pageAreas;
    QPointer<QTabWidget> browserTabs;
    std::unique_ptr<PerTabViews> perTabViews;
};

#endif // MAINWINDOW_H
