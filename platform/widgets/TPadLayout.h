#pragma once

#include <QColor>
#include <QWidget>

class QGraphicsDropShadowEffect;
class TSpeedButton;

// A small pad holding arrow buttons at fixed places; it glows coral while the pointer
// is over it (buttons included), to show which pad the buttons belong to.
//
// Buttons may stick out past the pad as designed. Qt clips children to their parent, so
// the widget itself reaches as far as its buttons do, and padGeometry() keeps the pad's
// designed place and size apart from that.
class TPadLayout : public QWidget
{
    Q_OBJECT

public:
    explicit TPadLayout(QWidget *parent = nullptr);

    // Reparents the button to the pad and puts its top-left corner at `place`, relative
    // to the designed pad; it may lie partly outside the pad and is still drawn whole.
    void addButton(TSpeedButton *button, const QPoint &place);
    QPoint placeOf(const TSpeedButton *button) const;

    // The pad as designed, in its parent's coordinates.
    QRect padGeometry() const { return QRect(pos() + m_origin, m_padSize); }
    void setPadGeometry(const QRect &rect);

    bool glowActive() const;
    QGraphicsDropShadowEffect *glowEffect() const { return m_glow; }

    static QColor glowColor() { return QColor(0xff, 0x7f, 0x50); } // coral

    QSize sizeHint() const override { return size(); }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // Sizes the widget to the pad and its buttons, keeping the pad where it is.
    void fitButtons();

    QGraphicsDropShadowEffect *m_glow = nullptr;
    QSize m_padSize{76, 81};
    QPoint m_origin;   // the designed pad's top-left corner inside the widget
};
