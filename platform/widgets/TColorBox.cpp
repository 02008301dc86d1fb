/*
 * Stores a fill and a border colour whose setters schedule a repaint, so paintEvent later draws
 * both from the stored values.
 */
#include "platform/widgets/TColorBox.h"

#include <QPainter>

TColorBox::TColorBox(QWidget *parent)
    : QWidget(parent)
{
}

void TColorBox::setColor(const QColor &color)
{
    // The early return lets two objects that set each other's colour settle instead of signalling
    // forever.
    if (color == m_color)
        return;
    m_color = color;
    update();
    emit colorChanged(m_color);
}

void TColorBox::setBorderColor(const QColor &color)
{
    m_borderColor = color;
    update();
}

QSize TColorBox::sizeHint() const
{
    return QSize(87, 23);
}

void TColorBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    if (m_color.alpha() < 255) {
        // Checkerboard so a translucent colour reads as translucent.
        const int cell = 5;
        p.fillRect(inner, Qt::white);
        for (int y = inner.top(); y <= inner.bottom(); y += cell)
            for (int x = inner.left() + (((y - inner.top()) / cell) % 2) * cell;
                 x <= inner.right(); x += 2 * cell)
                p.fillRect(QRect(x, y, cell, cell) & inner, QColor(0xcc, 0xcc, 0xcc));
    }
    p.fillRect(inner, m_color);
    p.setPen(m_borderColor);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline extends one past its rectangle's width and height, so a widget of 87 ×
    // 23 outlines 86 × 22.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
