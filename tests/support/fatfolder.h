#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <sys/statfs.h>

// A folder on a small FAT file system (dosfstools and fusefat), where hard links fail as on a
// USB stick. Unmounted when it goes; isMounted() is false where the tools or FUSE are missing.
class FatFolder
{
public:
    // The image lies beside the mount point, in `parent`.
    explicit FatFolder(const QString& parent, int megabytes = 8)
        : image(parent + QStringLiteral("/fat.img")), mountPoint(parent + QStringLiteral("/fat"))
    {
        if (QStandardPaths::findExecutable(QStringLiteral("fusefat")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"), {"/usr/sbin", "/sbin"}).isEmpty())
            return;
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) << 20))
            return;
        file.close();
        QDir().mkpath(mountPoint);
        if (run(QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"), {"/usr/sbin", "/sbin"}), {image}) != 0)
            return;
        if (run(QStringLiteral("fusefat"), {QStringLiteral("-o"), QStringLiteral("rw+"), image, mountPoint}) != 0)
            return;
        struct statfs info {};
        mounted = ::statfs(QFile::encodeName(mountPoint).constData(), &info) == 0 && info.f_type == 0x65735546;
    }
    ~FatFolder()
    {
        if (mounted && run(QStringLiteral("fusermount"), {QStringLiteral("-u"), mountPoint}) != 0)
            run(QStringLiteral("fusermount"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
    }
    FatFolder(const FatFolder&) = delete;
    FatFolder& operator=(const FatFolder&) = delete;

    bool isMounted() const { return mounted; }
    QString path() const { return mountPoint; }

private:
    static int run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(30000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString image;
    QString mountPoint;
    bool mounted = false;
};
