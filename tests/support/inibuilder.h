#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

// Builds a config.ini text group by group, so tests need not join INI lines by hand:
//   IniBuilder().group("cache").set("cache_mode", 1).text()
// Arrays: .array("custom_cookies", {{{"action","Allowed"},{"domain",".*"}}, ...}) writes
// custom_cookies\1\action=... and custom_cookies\size=N in the current group (call group() first:
// QSettings reads no array from keys outside a group); a `size` of 0 or more is written instead of
// the count, for files whose size lies.
class IniBuilder {
public:
    using Entry = QList<QPair<QString, QString>>;

    IniBuilder& group(const QString& name)
    {
        m_lines << QString() << QLatin1Char('[') + name + QLatin1Char(']');
        return *this;
    }
    IniBuilder& set(const QString& key, const QVariant& value)
    {
        m_lines << key + QLatin1Char('=') + textOf(value);
        return *this;
    }
    IniBuilder& array(const QString& name, const QList<Entry>& entries, int size = -1)
    {
        for (int i = 0; i < entries.size(); ++i)
            for (const auto& kv : entries.at(i))
                m_lines << QStringLiteral("%1\\%2\\%3=%4").arg(name).arg(i + 1).arg(kv.first, kv.second);
        m_lines << QStringLiteral("%1\\size=%2").arg(name).arg(size < 0 ? entries.size() : size);
        return *this;
    }
    IniBuilder& raw(const QString& line)
    {
        m_lines << line;
        return *this;
    }
    QString text() const { return m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n'); }
    operator QString() const { return text(); }

private:
    static QString textOf(const QVariant& value)
    {
        if (value.type() == QVariant::Bool)
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return value.toString();
    }
    QStringList m_lines;
};
