#pragma once

#include <QColor>
#include <QWidget>

// A colour swatch with a thin border; translucent colours show over a checkerboard.
class TColorBox : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)

public:
    explicit TColorBox(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    // Emits colorChanged only when the colour (alpha included) really changes.
    void setColor(const QColor &color);

    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor &color);

    QSize sizeHint() const override;

signals:
    void colorChanged(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color{0xe5, 0xe5, 0xe5};
    QColor m_borderColor{0x80, 0x88, 0x90};
};
