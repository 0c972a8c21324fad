/*
 * Builds the Cookie Control page from its form, fills the switches and the ordered custom rule
 * rows from the page settings, and writes them back through saveSettings, which the destructor
 * also calls when the settings take writes. The rule rows are edited by buttons, a context menu
 * and the delegate's Allowed/Blocked button. Every change to the rule model sets rulesChanged, so
 * a rule array that was read whole and left untouched is not rewritten. Copying from a tab's
 * cookie log turns log rows into escaped rule patterns and skips rules already present. The
 * matcher is built over the same rule tree and answers the cookie jars through customRuleVerdict.
 */
#include "cookies/cookie.h"

#include <algorithm>

#include <QAction>
#include <QHash>
#include <QHeaderView>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTreeWidgetItem>

#include <vector>

#include "cookies/cookieviewdelegate.h"
#include "shell/settingsarray.h"
#include "shell/settingsfile.h"
#include "ui_cookie.h"
#include "widgets/mytreewidget.h"

namespace {

const char* const cookieGroup = "global_cookies";
const char* const ruleArray = "custom_cookies";

// The group's switches, in the order they are read and written.
SwitchTable switchKeys(Ui_cookie* ui)
{
    return {
        {"3rdparty", ui->Allow3rdPartyCookies_checkBox},
        {"session", ui->SessionCookie_checkBox},
        {"httponly", ui->HttpOnlyCookie_checkBox},
        {"secure", ui->SecureCookie_checkBox},
        {"clear_cookie_list_on_each_page", ui->ClearCookieListOnPageLoad_checkBox},
    };
}

// One entry of the rule array: the row's flags, then its four columns.
const char* const flagsKey = "flags";
// Entry i names tree column i (action, domain, path, name=value); loadSettings and saveSettings
// both index it with the column number.
const char* const columnKeys[] = {"action", "domain", "path", "name-value"};

// The four texts of one rule row, used as the set key that keeps copied rules from repeating.
struct RuleTexts {
    QString action, domain, path, nameValue;
    bool operator==(const RuleTexts& other) const
    {
        return action == other.action && domain == other.domain && path == other.path &&
               nameValue == other.nameValue;
    }
};

// The texts are joined with commas before hashing, so "a,b"+"c" and "a"+"b,c" share a hash;
// operator== still tells such rules apart.
uint qHash(const RuleTexts& rule, uint seed = 0)
{
    return ::qHash(QStringList{rule.action, rule.domain, rule.path, rule.nameValue}.join(QLatin1Char(',')), seed);
}

const QRegularExpression& valuePart()
{
    // Group 1 is the first character, then everything up to and including the first '=' after it;
    // group 2 is the rest. "sid=abc" gives "sid=" and "abc"; "=a=b" gives "=a=" and "b".
    static const QRegularExpression expression(QStringLiteral("(^.[^=]*=)(.*)"));
    return expression;
}

// A name=value text as a pattern for any value of that name.
QString anyValue(const QString& text)
{
    QString result = text;
    // The name part is kept as it stands, unescaped, so an existing rule's pattern keeps its own
    // escapes. A text with no '=' after its first character comes back unchanged.
    result.replace(valuePart(), QStringLiteral("\\1.*"));
    return result;
}

// A pattern that matches the text itself: the characters a pattern reads specially are escaped.
QString literalPattern(const QString& text)
{
    // Each special character gets one backslash, so the result is at most twice the input: "a.b"
    // becomes "a\.b".
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString result;
    result.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (special.contains(c))
            result += QLatin1Char('\\');
        result += c;
    }
    return result;
}

// The name=value pattern of a rule copied from a selected row: that name with any value.
QString anyValuePattern(const QString& nameValue)
{
    // "a.b=1" gives "a\.b=.*". Without an '=' the whole text is escaped and matches only itself.
    const QRegularExpressionMatch match = valuePart().match(nameValue);
    if (!match.hasMatch())
        return literalPattern(nameValue);
    return literalPattern(match.captured(1)) + QStringLiteral(".*");
}

} // namespace

Cookie::Cookie(QWidget* parent)
    : QWidget(parent), ui(new Ui_cookie), configFile(QString::fromLatin1(configFileName)), pageSettings(parent),
      matcher(nullptr)
{
    ui->setupUi(this);
    ui->SpoofGooglePREFCookie_comboBox->setCurrentIndex(44);

    // The rows are loaded before the change connections below exist, and loadSettings clears
    // rulesChanged at its end anyway.
    loadSettings();

    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    // Any change to the rows: an edit, a row added, removed or moved, a sort.
    QAbstractItemModel* model = rules->model();
    // Nothing clears the flag after this except loadSettings, so a sort or a move that restores
    // the old order still counts as a change.
    auto changed = [this] { rulesChanged = true; };
    connect(model, &QAbstractItemModel::dataChanged, this, changed);
    connect(model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(model, &QAbstractItemModel::rowsMoved, this, changed);
    connect(model, &QAbstractItemModel::layoutChanged, this, changed);
    connect(model, &QAbstractItemModel::modelReset, this, changed);
    rules->setContextMenuPolicy(Qt::ActionsContextMenu);
    const struct {
        const char* text;
        void (Cookie::*slot)();
    } menu[] = {
        {"Add custom cookie rule ...", &Cookie::addCookieRule},
        {"Remove custom cookie rule ...", &Cookie::removeCustomCookieRule},
        {"Move custom cookie rule up ...", &Cookie::moveCookieRuleUp},
        {"Move custom cookie rule down ...", &Cookie::moveCookieRuleDown},
    };
    // Each action is parented to the rule tree and goes with it.
    for (const auto& entry : menu) {
        auto* action = new QAction(QString::fromLatin1(entry.text), rules);
        connect(action, &QAction::triggered, this, entry.slot);
        rules->addAction(action);
    }
    connect(ui->AddCustomCookieRule_pushButton, &QPushButton::clicked, this, &Cookie::addCookieRule);
    connect(ui->RemoveCustomCookieRule_pushButton, &QPushButton::clicked, this, &Cookie::removeCustomCookieRule);
    connect(ui->MoveUpCustomCookieRule_pushButton, &QPushButton::clicked, this, &Cookie::moveCookieRuleUp);
    connect(ui->MoveDownCustomCookieRule_pushButton, &QPushButton::clicked, this, &Cookie::moveCookieRuleDown);

    auto* delegate = new CookieViewDelegate(this);
    rules->setItemDelegate(delegate);
    // The delegate's button click reaches allowDenyCookie with the clicked cell's index.
    connect(delegate, &CookieViewDelegate::buttonClicked, this, &Cookie::allowDenyCookie);

    rules->header()->setSortIndicatorShown(true);
    rules->header()->setSectionsClickable(true);
    // Header clicks sort through MyTreeWidget::customSortByColumn; the resulting layout change
    // marks the rules changed.
    connect(rules->header(), &QHeaderView::sectionClicked, ui->CustomCookieRules_treeWidget,
            &MyTreeWidget::customSortByColumn);

    // Built last, over the tree that already holds the loaded rows.
    matcher = new CookieRuleMatcher(rules);
}

Cookie::~Cookie()
{
    // Saving happens before ui is deleted, because saveSettings reads every switch and row from
    // it.
    if (pageSettings.takesWrites())
        saveSettings();
    // The rule tree goes with the widgets below, after this object's own part: its rows' removal
    // must not reach the change note.
    disconnect(ui->CustomCookieRules_treeWidget->model(), nullptr, this, nullptr);
    delete ui;
    ui = nullptr;
}

void Cookie::loadSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(QString::fromLatin1(cookieGroup));
    readSwitches(settings, switchKeys(ui));
    settings.endGroup();

    // Only the entries the file holds: a stored size says nothing about them.
    QStringList keys{QString::fromLatin1(flagsKey)};
    for (const char* key : columnKeys)
        keys << QString::fromLatin1(key);
    // Only the indices storedArrayEntries returns for these keys are read, not 0 to size-1, so
    // each row comes from an entry the file holds.
    const QList<int> entries = storedArrayEntries(settings, QString::fromLatin1(ruleArray), keys);
    QList<QTreeWidgetItem*> rows;
    settings.beginReadArray(QString::fromLatin1(ruleArray));
    for (int i : entries) {
        settings.setArrayIndex(i);
        auto* row = new QTreeWidgetItem;
        // An entry without a flags key gets no item flags at all.
        row->setFlags(Qt::ItemFlags(settings.value(keys.at(0), 0).toInt()));
        for (int column = 0; column < 4; ++column)
            row->setText(column, settings.value(keys.at(column + 1)).toString());
        rows << row;
    }
    settings.endArray();
    ui->CustomCookieRules_treeWidget->addTopLevelItems(rows);

    // Rewriting a long array costs seconds at quit: an array read whole and left unchanged stays
    // as it is in the file. Whole: entries 1 to n, each with every key, the size n, nothing else.
    const int n = rows.size();
    settings.beginGroup(QString::fromLatin1(ruleArray));
    const QStringList stored = settings.allKeys();
    const bool sized = settings.value(QStringLiteral("size")).toString() == QString::number(n);
    settings.endGroup();
    // For two rows and the five keys, the group must hold 2×5+1 = 11 keys, entries must be 0 and
    // 1, and below each suffix such as "/domain" must appear exactly twice. An empty array never
    // counts as whole.
    bool whole = n > 0 && sized && stored.size() == keys.size() * n + 1 && entries.size() == n && entries.last() == n - 1;
    for (const QString& key : keys) {
        if (!whole)
            break;
        const QString suffix = QLatin1Char('/') + key;
        whole = std::count_if(stored.cbegin(), stored.cend(), [&](const QString& k) { return k.endsWith(suffix); }) == n;
    }
    rulesLoadedWhole = whole;
    rulesChanged = false;
}

bool Cookie::rulesAsStored() const
{
    return rulesLoadedWhole && !rulesChanged;
}

void Cookie::saveSettings()
{
    QSettings& settings = *pageSettings;
    settings.beginGroup(QString::fromLatin1(cookieGroup));
    writeSwitches(settings, switchKeys(ui));
    settings.endGroup();

    // An untouched, whole array stays in the file as it is; the switches above are still written.
    if (rulesAsStored())
        return;
    // The whole old array goes first, so no stale entries outlast a shorter list. With no rows,
    // nothing is written back and the array is gone.
    settings.remove(QString::fromLatin1(ruleArray));
    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    if (rules->topLevelItemCount() == 0)
        return;
    settings.beginWriteArray(QString::fromLatin1(ruleArray));
    for (int i = 0; i < rules->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = rules->topLevelItem(i);
        settings.setArrayIndex(i);
        // Stored as an int and read back by loadSettings with toInt.
        settings.setValue(QString::fromLatin1(flagsKey), int(row->flags()));
        for (int column = 0; column < 4; ++column)
            settings.setValue(QString::fromLatin1(columnKeys[column]), row->text(column));
    }
    settings.endArray();
}

bool Cookie::allows3rdPartyCookies() const
{
    return ui->Allow3rdPartyCookies_checkBox->isChecked();
}

bool Cookie::sessionCookiesOnly() const
{
    return ui->SessionCookie_checkBox->isChecked();
}

bool Cookie::httpOnlyCookiesOnly() const
{
    return ui->HttpOnlyCookie_checkBox->isChecked();
}

bool Cookie::secureCookiesOnly() const
{
    return ui->SecureCookie_checkBox->isChecked();
}

CookieRuleMatcher::Verdict Cookie::customRuleVerdict(const QString& domain, const QString& path,
                                                     const QString& nameValue)
{
    return matcher->decide(domain, path, nameValue);
}

QTreeWidgetItem* Cookie::customCookieRuleItem(int row) const
{
    return ui->CustomCookieRules_treeWidget->topLevelItem(row);
}

bool Cookie::clearsCookieListOnPageLoad() const
{
    return ui->ClearCookieListOnPageLoad_checkBox->isChecked();
}

bool Cookie::spoofsGooglePREFCookie() const
{
    return ui->SpoofGooglePREFCookie_checkBox->isChecked();
}

bool Cookie::spoofsGooglePREFCookieManually() const
{
    return ui->ManuallySpoofGooglePREFCookie_radioButton->isChecked();
}

bool Cookie::spoofsGooglePREFCookieRandomly() const
{
    return ui->RandomSpoofGooglePREFCookie_radioButton->isChecked();
}

QString Cookie::googlePREFCookie() const
{
    return ui->SpoofGooglePREFCookie_lineEdit->text();
}

void Cookie::showGooglePREFCookie(const QString& value)
{
    ui->SpoofGooglePREFCookie_lineEdit->setText(value);
    // Puts the cursor at the start, so a long value shows from its beginning.
    ui->SpoofGooglePREFCookie_lineEdit->setCursorPosition(0);
}

QString Cookie::googlePREFLanguage() const
{
    return ui->SpoofGooglePREFCookie_comboBox->currentText();
}

QStackedWidget* Cookie::cookieListStack() const
{
    return ui->CookieList_stackedWidget;
}

QStackedWidget* Cookie::allowedCookiesStack() const
{
    return ui->AllowedCookies_stackedWidget;
}

// The five PREF controls are enabled or disabled together with the check box.
void Cookie::on_SpoofGooglePREFCookie_checkBox_toggled(bool checked)
{
    ui->ManuallySpoofGooglePREFCookie_radioButton->setEnabled(checked);
    ui->RandomSpoofGooglePREFCookie_radioButton->setEnabled(checked);
    ui->SpoofGooglePREFCookie_comboBox->setEnabled(checked);
    ui->SpoofGooglePREFCookie_lineEdit->setEnabled(checked);
    ui->SpoofGooglePREFCookie_label->setEnabled(checked);
}

void Cookie::addCookieRule()
{
    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    // The row is appended at the bottom, starts as "Allowed", is made editable, and editing opens
    // on the domain column.
    auto* row = new QTreeWidgetItem(rules);
    rules->scrollToBottom();
    row->setText(0, QStringLiteral("Allowed"));
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    rules->editItem(row, 1);
}

void Cookie::moveCookieRuleUp()
{
    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    QTreeWidgetItem* current = rules->currentItem();
    if (!current)
        return;
    const int row = rules->currentIndex().row();
    // The first row has nowhere to go.
    if (row <= 0)
        return;
    // Taking the item clears the current item, so it is set again after the reinsert; the removal
    // and insertion mark the rules changed.
    rules->takeTopLevelItem(row);
    rules->insertTopLevelItem(row - 1, current);
    rules->setCurrentItem(current);
}

void Cookie::moveCookieRuleDown()
{
    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    QTreeWidgetItem* current = rules->currentItem();
    if (!current)
        return;
    const int row = rules->currentIndex().row();
    // The last row, or no valid row, stays where it is.
    if (row < 0 || row >= rules->topLevelItemCount() - 1)
        return;
    rules->takeTopLevelItem(row);
    rules->insertTopLevelItem(row + 1, current);
    rules->setCurrentItem(current);
}

void Cookie::removeCustomCookieRule()
{
    // Deleting each selected item takes it out of the tree; an empty selection does nothing.
    qDeleteAll(ui->CustomCookieRules_treeWidget->selectedItems());
}

void Cookie::allowDenyCookie(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    QTreeWidgetItem* row = rules->topLevelItem(index.row());
    if (!row)
        return;
    // Only the clicked column's own text flips: "Allowed" becomes "Blocked", and any other text
    // becomes "Allowed". The repaint shows the new text at once.
    const bool allowed = index.data(Qt::DisplayRole).toString() == QLatin1String("Allowed");
    row->setText(index.column(), allowed ? QStringLiteral("Blocked") : QStringLiteral("Allowed"));
    rules->viewport()->repaint();
}

void Cookie::on_ClearCookieList_pushButton_clicked()
{
    auto* log = qobject_cast<MyTreeWidget*>(ui->CookieList_stackedWidget->currentWidget());
    if (!log)
        return;
    // addPendingRows runs first, so the count and the clear are taken after it.
    log->addPendingRows();
    if (log->topLevelItemCount() > 0)
        log->clear();
}

void Cookie::on_ClearAllowedCookies_pushButton_clicked()
{
    auto* stored = qobject_cast<QTreeWidget*>(ui->AllowedCookies_stackedWidget->currentWidget());
    if (!stored)
        return;
    // Only the current tab's list is emptied here; the signal leaves clearing the cookies
    // themselves to its listener.
    stored->clear();
    emit ClearAllCookies();
}

void Cookie::on_CopyToCustomCookieRules_pushButton_clicked()
{
    auto* log = qobject_cast<MyTreeWidget*>(ui->CookieList_stackedWidget->currentWidget());
    if (!log)
        return;
    log->addPendingRows();
    if (log->topLevelItemCount() == 0)
        return;

    const QList<QTreeWidgetItem*> selected = log->selectedItems();
    // With a selection, each selected row becomes a rule for its name with any value; without one,
    // every row is copied as an exact literal.
    const bool anyValueOfName = !selected.isEmpty();
    QList<QTreeWidgetItem*> sources = selected;
    if (!anyValueOfName) {
        for (int i = 0; i < log->topLevelItemCount(); ++i)
            sources << log->topLevelItem(i);
    }

    QTreeWidget* rules = ui->CustomCookieRules_treeWidget;
    QSet<RuleTexts> existing;
    for (int i = 0; i < rules->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = rules->topLevelItem(i);
        // In selection mode an existing "sid=abc" rule is keyed as "sid=.*", so a logged
        // "sid=xyz", which also becomes "sid=.*", is skipped.
        existing.insert({row->text(0), row->text(1), row->text(2),
                         anyValueOfName ? anyValue(row->text(3)) : row->text(3)});
    }

    // New rules in the order of the log; each appears once. They join the tree together and the
    // column is fitted once: per rule, both would cost a pass over every rule.
    QList<QTreeWidgetItem*> added;
    for (const QTreeWidgetItem* source : sources) {
        // Log columns 1 to 4 give action, domain, path and name=value; column 0 is not copied.
        const QString nameValue = source->text(4);
        const RuleTexts rule{source->text(1), literalPattern(source->text(2)), literalPattern(source->text(3)),
                             anyValueOfName ? anyValuePattern(nameValue) : literalPattern(nameValue)};
        if (existing.contains(rule))
            continue;
        // Adding each new rule to the set keeps a name that repeats in the log from producing a
        // second rule.
        existing.insert(rule);
        auto* row = new QTreeWidgetItem(QStringList{rule.action, rule.domain, rule.path, rule.nameValue});
        row->setToolTip(0, rule.action);
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        added << row;
    }
    if (!added.isEmpty()) {
        rules->addTopLevelItems(added);
        rules->resizeColumnToContents(3);
    }
    // The selection is cleared whether or not anything was added.
    log->clearSelection();
}
