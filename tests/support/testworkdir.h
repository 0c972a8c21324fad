#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Runs a test in its own temporary working directory holding the config.ini
// the test wrote. Unless the test names a home page itself, about:blank is
// put in, so no test ever loads an outside page on start.
class TestWorkdir {
public:
    explicit TestWorkdir(const QString& configIni = QString());
    ~TestWorkdir();  // restores the previous current directory, then removes the directory
    TestWorkdir(const TestWorkdir&) = delete;
    TestWorkdir& operator=(const TestWorkdir&) = delete;

    bool isValid() const;
    QString path() const;
    QString filePath(const QString& name) const;
    void writeConfig(const QString& configIni);  // replaces config.ini (same home_page rule)
    std::unique_ptr<QSettings> settings() const;  // a fresh read of config.ini
    void writeFile(const QString& name, const QByteArray& content);  // creates parent folders
    QByteArray readFile(const QString& name) const;  // empty when missing

    // The text writeConfig() would store for `configIni`.
    static QString withBlankHomePage(const QString& configIni);

private:
    QTemporaryDir m_dir;
    QString m_previousCwd;
};
