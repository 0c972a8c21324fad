#ifndef LISTSOURCELOAD_H
#define LISTSOURCELOAD_H

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QProcess;

// One list source's load in a process of its own (the list source program built beside the
// browser): the page is loaded, laid out and read there, under a byte budget and a bound on its
// resident memory, and only its rows come back, as text. Whatever the page costs, the browser's
// window never waits for it. The process ends with its report, when this object goes, and when
// the browser dies.
class ListSourceLoad : public QObject
{
    Q_OBJECT

public:
    // `attributes`: the web engine's global attributes, one '0' or '1' per attribute.
    ListSourceLoad(const QUrl& url, int source, qint64 byteBudget, int memoryLimitMb, const QByteArray& attributes,
                   QObject* parent = nullptr);
    // Kills the process when it still runs, and waits for its end.
    ~ListSourceLoad() override;

    // Starts the process; every outcome, a failed start included, comes later as done().
    void start();
    // Reports nothing more, kills the process and deletes itself once the process has ended,
    // so that no one waits for the end of a process that holds much memory.
    void dispose();

    // The list source program beside the running one, or beside its folder's parent (tests and
    // benchmarks run from folders below the browser's); empty when there is none.
    static QString program();
    // Name of the list source program.
    static const char* programName();
    // Resident memory of this process, in MiB (0 when it cannot be read).
    static long residentMb();

signals:
    // The first byte of the page's answer has come.
    void begun();
    // Bytes the page's requests have received in all so far.
    void received(qint64 total);
    // Once: the rows read from the page, or failed (the page's load failed, or a bound broke).
    void done(bool ok, const QStringList& rows);

private:
    void readOutput();
    void handleLine(const QByteArray& line);
    void end(bool ok);

    QUrl url;
    int source;
    qint64 byteBudget;
    int memoryLimitMb;
    QByteArray attributes;
    QProcess* process = nullptr;
    QByteArray pending;
    qint64 outputBytes = 0;
    QStringList rows;
    bool ended = false;
};

#endif // LISTSOURCELOAD_H
