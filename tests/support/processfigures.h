#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTimer>

#include <algorithm>

// Threads of this process right now, from /proc; 0 where it cannot be read.
inline int processThreads()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return 0;
}

// Descriptors this process holds open right now (the listing's own included).
inline int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
}

// The most threads and descriptors the process holds while the sampler lives, above what it
// held when the sampler was made; sampled by a timer on the making thread's event loop.
class PeakSampler {
public:
    explicit PeakSampler(int intervalMs = 5)
        : m_baseThreads(processThreads()), m_baseDescriptors(openDescriptors()),
          m_peakThreads(m_baseThreads), m_peakDescriptors(m_baseDescriptors)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_peakThreads = std::max(m_peakThreads, processThreads());
            m_peakDescriptors = std::max(m_peakDescriptors, openDescriptors());
        });
        m_timer.start(intervalMs);
    }
    int extraThreads() const { return m_peakThreads - m_baseThreads; }
    int extraDescriptors() const { return m_peakDescriptors - m_baseDescriptors; }

private:
    QTimer m_timer;
    int m_baseThreads;
    int m_baseDescriptors;
    int m_peakThreads;
    int m_peakDescriptors;
};
