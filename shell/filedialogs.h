#ifndef FILEDIALOGS_H
#define FILEDIALOGS_H

#include <QFileDialog>
#include <QString>
#include <functional>

// Every file dialog of the program goes through here, so that tests can answer it.
namespace FileDialogs {

enum class Kind { ExistingDirectory, OpenFileName, SaveFileName };

struct Request {
    Kind kind;
    QWidget* parent;
    QString caption;
    QString directory;
    QString filter;
    QFileDialog::Options options;
};

using Answer = std::function<QString(const Request&)>;

// With an answer set, no dialog is shown: the answer's text is the user's choice (empty = cancelled).
void setAnswer(Answer answer);
void clearAnswer();

QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory,
                             QFileDialog::Options options = QFileDialog::ShowDirsOnly);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter = QString(), QFileDialog::Options options = QFileDialog::Options());
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter = QString(), QFileDialog::Options options = QFileDialog::Options());

} // namespace FileDialogs

#endif // FILEDIALOGS_H
