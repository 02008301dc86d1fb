#pragma once

#include <QColor>
#include <QWidget>

// A horizontal track bar over a continuous range: the size bars need values such as
// 0.37 that QSlider's integer steps cannot hold.
//
// Mouse: a press on the bar jumps the thumb there and a drag follows the pointer.
// Keys: Left/Down and Right/Up move by singleStep(), Page Down/Up by pageStep(),
// Home/End go to the ends. The wheel moves by singleStep().
class TTrackBar : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
    Q_PROPERTY(double min READ min)
    Q_PROPERTY(double max READ max)
    // Colours come from the style sheet (qproperty-grooveColor: ...).
    Q_PROPERTY(QColor grooveColor READ grooveColor WRITE setGrooveColor)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
    Q_PROPERTY(QColor thumbColor READ thumbColor WRITE setThumbColor)
    Q_PROPERTY(QColor thumbBorderColor READ thumbBorderColor WRITE setThumbBorderColor)

public:
    explicit TTrackBar(QWidget *parent = nullptr);

    double min() const { return m_min; }
    double max() const { return m_max; }
    // A range given upside down is turned round. The value is clamped into the new
    // range, which emits changed() if that moves it. Non-finite bounds are ignored.
    void setRange(double min, double max);

    double value() const { return m_value; }
    // Clamped to the range; NaN is ignored. Emits changed() synchronously, and only
    // when the stored value really differs from the old one.
    void setValue(double value);

    // Key and wheel steps; by default 1/100 and 1/10 of the range, following setRange().
    double singleStep() const;
    void setSingleStep(double step);
    double pageStep() const;
    void setPageStep(double step);

    // Convenience for windows that want the control dimmed as a whole: installs (or
    // updates) a QGraphicsOpacityEffect, also one set from outside. 1 removes it.
    double opacity() const;
    void setOpacity(double opacity);

    QColor grooveColor() const { return m_grooveColor; }
    void setGrooveColor(const QColor &c);
    QColor fillColor() const { return m_fillColor; }
    void setFillColor(const QColor &c);
    QColor thumbColor() const { return m_thumbColor; }
    void setThumbColor(const QColor &c);
    QColor thumbBorderColor() const { return m_thumbBorderColor; }
    void setThumbBorderColor(const QColor &c);

    // Where the thumb's centre is drawn for a value, and the value at an x position;
    // public so tests can click at exact spots.
    int positionForValue(double value) const;
    double valueForPosition(int x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    int thumbRadius() const;

    double m_min = 0.0;
    double m_max = 1.0;
    double m_value = 0.0;
    double m_singleStep = 0.0; // 0: derived from the range
    double m_pageStep = 0.0;
    bool m_dragging = false;
    QColor m_grooveColor{0xc8, 0xcd, 0xd3};
    QColor m_fillColor{0x3d, 0x7e, 0xc6};
    QColor m_thumbColor{0xff, 0xff, 0xff};
    QColor m_thumbBorderColor{0x7a, 0x86, 0x94};
};
