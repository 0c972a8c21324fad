#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>

class Ui_Dialog;

// The about box: the browser's version and the libraries it runs on.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;

    Ui_Dialog* ui;
};

#endif // DIALOG_H
