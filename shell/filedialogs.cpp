/*
 * Sends each file dialog through one shared answer function: while one is set, it gets the request
 * (kind, parent, caption, directory, filter, options) and its text is returned instead of a Qt
 * dialog being shown. setAnswer installs it, and clearAnswer empties it so the real dialogs show
 * again.
 */
#include "shell/filedialogs.h"

namespace FileDialogs {

static Answer& answerHook()
{
    // A function-local static, built on first use, so setAnswer works even before any dialog has
    // been asked for.
    static Answer hook;
    return hook;
}

void setAnswer(Answer answer)
{
    answerHook() = std::move(answer);
}

void clearAnswer()
{
    answerHook() = Answer();
}

static QString ask(const Request& request, const std::function<QString()>& show)
{
    // An empty std::function tests false, which is the state clearAnswer restores.
    if (answerHook())
        return answerHook()(request);
    return show();
}

QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& directory,
                             QFileDialog::Options options)
{
    return ask({Kind::ExistingDirectory, parent, caption, directory, QString(), options},
               [&] { return QFileDialog::getExistingDirectory(parent, caption, directory, options); });
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory, const QString& filter,
                        QFileDialog::Options options)
{
    return ask({Kind::OpenFileName, parent, caption, directory, filter, options}, [&] {
        // No selected-filter pointer is passed, so the filter the user picked is not reported
        // back.
        return QFileDialog::getOpenFileName(parent, caption, directory, filter, nullptr, options);
    });
}

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory, const QString& filter,
                        QFileDialog::Options options)
{
    return ask({Kind::SaveFileName, parent, caption, directory, filter, options}, [&] {
        return QFileDialog::getSaveFileName(parent, caption, directory, filter, nullptr, options);
    });
}

} // namespace FileDialogs
