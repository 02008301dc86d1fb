#pragma once

#include <QColor>
#include <QWidget>

class QGraphicsDropShadowEffect;
class TSpeedButton;

// A small pad holding arrow buttons at fixed places; it glows coral while the pointer
// is over it (buttons included), to show which pad the buttons belong to.
class TPadLayout : public QWidget
{
    Q_OBJECT

public:
    explicit TPadLayout(QWidget *parent = nullptr);

    // Reparents the button to the pad and puts its top-left corner at `place`, which
    // may lie partly outside the pad (the pad clips it).
    void addButton(TSpeedButton *button, const QPoint &place);

    bool glowActive() const;
    QGraphicsDropShadowEffect *glowEffect() const { return m_glow; }

    static QColor glowColor() { return QColor(0xff, 0x7f, 0x50); } // coral

    QSize sizeHint() const override { return QSize(76, 81); }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QGraphicsDropShadowEffect *m_glow = nullptr;
};
