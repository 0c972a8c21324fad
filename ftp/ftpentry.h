#ifndef FTPENTRY_H
#define FTPENTRY_H

#include <QByteArray>
#include <QString>

// One entry of a directory listing, as a server's LIST line describes it.
class FtpEntry
{
public:
    QString name() const { return entryName; }
    qint64 size() const { return entrySize; }
    bool isDir() const { return kind == Dir; }
    bool isFile() const { return kind == File; }
    bool isSymLink() const { return kind == SymLink; }

    void setName(const QString& name) { entryName = name; }
    void setSize(qint64 size) { entrySize = size; }
    void setDir() { kind = Dir; }
    void setFile() { kind = File; }
    void setSymLink() { kind = SymLink; }

    // Reads one listing line in the Unix ("ls -l") or the DOS form, without its line end.
    // False for lines of neither form ("total 12", banners, junk).
    static bool parse(const QByteArray& line, FtpEntry* entry);

private:
    enum Kind { Other, Dir, File, SymLink };
    QString entryName;
    qint64 entrySize = 0;
    Kind kind = Other;
};

#endif // FTPENTRY_H
