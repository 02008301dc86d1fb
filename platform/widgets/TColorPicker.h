#pragma once

#include <QPointer>
#include <QWidget>

class TColorQuad;

// The hue strip: a vertical rainbow, red (hue 0) at the top through to red again at
// the bottom (hue 1).
class TColorPicker : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double hue READ hue WRITE setHue NOTIFY hueChanged)

public:
    explicit TColorPicker(QWidget *parent = nullptr);

    double hue() const { return m_hue; }
    // Clamped to 0 … 1, NaN ignored. Passes the hue on to colorQuad(); emits
    // hueChanged only on a real change.
    void setHue(double hue);

    // The field whose hue this strip sets. Assigning one hands it the current hue.
    TColorQuad *colorQuad() const;
    void setColorQuad(TColorQuad *quad);

    // Row of the strip that shows a hue, and the reverse; for tests.
    int positionForHue(double hue) const;
    double hueForPosition(int y) const;

    QSize sizeHint() const override;

signals:
    // On mouse release, after the press (and any drag) set the hue.
    void clicked();
    void hueChanged(double hue);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double m_hue = 0.0;
    bool m_pressed = false;
    QPointer<TColorQuad> m_colorQuad;
};
