/*
 * Gives a test its own temporary working directory: the constructor changes into it and writes
 * config.ini, and the destructor changes back to the directory that was current before.
 * withBlankHomePage() makes the written config set a home page, adding home_page=about:blank under
 * the general_settings group unless that group already has a home_page key. The file helpers
 * resolve names inside the directory, and writeFile() creates missing subdirectories.
 */
#include "testworkdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

namespace {

const QString kGroup = QStringLiteral("general_settings");
const QString kHomePageLine = QStringLiteral("home_page=about:blank");

QString groupOf(const QString& trimmedLine)
{
    // Strips the brackets and surrounding spaces, so "[ general_settings ]" gives
    // general_settings.
    return trimmedLine.mid(1, trimmedLine.size() - 2).trimmed();
}

bool isGroupLine(const QString& trimmedLine)
{
    return trimmedLine.startsWith(QLatin1Char('[')) && trimmedLine.endsWith(QLatin1Char(']'));
}

}  // namespace

QString TestWorkdir::withBlankHomePage(const QString& configIni)
{
    QString text = configIni;
    // Line endings are unified so the split yields no stray carriage returns; the text that is
    // rejoined or extended keeps only \n.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QStringList lines = text.split(QLatin1Char('\n'));

    int groupLine = -1;
    QString group;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (isGroupLine(line)) {
            group = groupOf(line);
            // Only the first general_settings header is kept as the insertion point, though keys
            // under any later header of that name are still checked.
            if (group == kGroup && groupLine < 0)
                groupLine = i;
            continue;
        }
        // Keys outside the group and lines starting with ; or # are ignored.
        if (group != kGroup || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        // eq > 0 rejects lines that start with "="; the key is trimmed, so "home_page = x" also
        // counts.
        if (eq > 0 && line.left(eq).trimmed() == QLatin1String("home_page"))
            return configIni;  // the test chose its own
    }

    if (groupLine >= 0) {
        lines.insert(groupLine + 1, kHomePageLine);
        return lines.join(QLatin1Char('\n'));
    }
    // With no such group a new one is appended after making sure the text ends in a newline; empty
    // input gives just the header and the home page line.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text + QLatin1Char('[') + kGroup + QLatin1String("]\n") + kHomePageLine + QLatin1Char('\n');
}

TestWorkdir::TestWorkdir(const QString& configIni)
    : m_previousCwd(QDir::currentPath())
{
    if (!m_dir.isValid()) {
        qWarning("TestWorkdir: cannot create a temporary directory: %s", qPrintable(m_dir.errorString()));
        // Without a directory nothing is written and the working directory is left as it was,
        // though the destructor still changes back to it.
        return;
    }
    // A failed change is only warned about; config.ini is still written into the temporary
    // directory through its absolute path.
    if (!QDir::setCurrent(m_dir.path()))
        qWarning("TestWorkdir: cannot change into %s", qPrintable(m_dir.path()));
    writeConfig(configIni);
}

TestWorkdir::~TestWorkdir()
{
    QDir::setCurrent(m_previousCwd);
}

bool TestWorkdir::isValid() const
{
    return m_dir.isValid();
}

QString TestWorkdir::path() const
{
    return m_dir.path();
}

QString TestWorkdir::filePath(const QString& name) const
{
    return m_dir.filePath(name);
}

void TestWorkdir::writeConfig(const QString& configIni)
{
    writeFile(QStringLiteral("config.ini"), withBlankHomePage(configIni).toUtf8());
}

std::unique_ptr<QSettings> TestWorkdir::settings() const
{
    return std::make_unique<QSettings>(filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
}

void TestWorkdir::writeFile(const QString& name, const QByteArray& content)
{
    const QString target = filePath(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile f(target);
    // A short write counts as failure too; errors are only logged, and the caller gets no result.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        qWarning("TestWorkdir: cannot write %s: %s", qPrintable(target), qPrintable(f.errorString()));
}

QByteArray TestWorkdir::readFile(const QString& name) const
{
    QFile f(filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}
