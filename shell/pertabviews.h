#ifndef PERTABVIEWS_H
#define PERTABVIEWS_H

#include <QList>
#include <QPointer>
#include <QTabWidget>

#include <vector>

class Browser;
class MainWindow;
class QStackedWidget;
class QWidget;

// The per-tab views: every per-tab stack holds exactly one view per browser tab, at the tab's
// index. Tabs are added, removed, moved and shown only through here, so the stacks never fall
// out of step with the tab widget. A stack is there while the page that holds it exists.
//
// Adding a stack is one row in PerTabViews::table() (pertabviews.cpp): the stack, found through
// its page's accessor, and the function that makes a new tab's view for it.
class PerTabViews
{
public:
    // Makes a tab's view for one stack, connected to the tab.
    using MakeView = QWidget* (*)(Browser* tab, MainWindow* window);
    struct Stack {
        QStackedWidget* stack; // null while its page is missing
        MakeView makeView;
    };

    PerTabViews(MainWindow* window, QTabWidget* tabs);

    // The stacks of the pages that exist, in the order they are kept in step.
    QList<QStackedWidget*> stacks() const;

    // Gives the tab its views and adds it after the last tab; the tab's index.
    int addTab(Browser* tab);
    // Schedules the tab at `index` and its views for deletion and takes them out.
    void removeTab(int index);
    // Follows a move the tab bar made.
    void moveTab(int fromIndex, int toIndex);
    // Every stack shows the views of the tab at `index`.
    void showTab(int index);
    // Whether every stack holds as many views as there are tabs.
    bool inStep() const;

private:
    std::vector<Stack> table() const;

    MainWindow* window;
    QPointer<QTabWidget> tabs;
};

#endif // PERTABVIEWS_H
