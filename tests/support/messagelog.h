#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects what the program logs while it lives: debug lines, and warnings (which are then not
// printed), so a test can check exact output or that nothing was said.
class MessageLog
{
public:
    MessageLog()
    {
        current() = this;
        previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QStringList lines;    // debug lines
    QStringList warnings; // warnings and worse

private:
    static MessageLog*& current()
    {
        static MessageLog* log = nullptr;
        return log;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        MessageLog* log = current();
        if (!log)
            return;
        if (type == QtDebugMsg)
            log->lines << text;
        else if (type != QtInfoMsg)
            log->warnings << text;
    }
    QtMessageHandler previous = nullptr;
};
