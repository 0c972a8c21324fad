/*
 * Shows plain text one newline-separated line at a time, each cut with a right-hand ellipsis to
 * the label's width and drawn downward until the area is full. It may shrink to zero width and
 * asks for at most 100 average characters.
 */
#include "widgets/elidedlabel.h"

#include <QPainter>
#include <QStringList>

namespace {

// What the label asks for at most, in average characters; it shows more when given more.
constexpr int preferredChars = 100;

} // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets layouts squeeze the label, because eliding absorbs the lost space.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const
{
    const QSize hint = QLabel::sizeHint();
    return QSize(qMin(hint.width(), fontMetrics().averageCharWidth() * preferredChars), hint.height());
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int m = margin();
    const QRect area = contentsRect().adjusted(m, m, -m, -m);
    const QFontMetrics metrics = fontMetrics();
    const int flags = int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine;
    int y = area.top();
    for (const QString& line : text().split(QLatin1Char('\n'))) {
        // A line that would start at or below the bottom edge is not drawn, and neither are the
        // lines after it.
        if (y >= area.bottom())
            break;
        painter.drawText(QRect(area.left(), y, area.width(), metrics.height()), flags,
                         metrics.elidedText(line, Qt::ElideRight, area.width()));
        y += metrics.lineSpacing();
    }
}
